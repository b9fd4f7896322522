/*
 * Gathers lab changes between timer ticks and writes them to the clients as one block of
 * Server-Sent Events. Changed nodes and boards are only marked by key, and flush reads their
 * current state from the model, so several changes in one interval become one message. Samples and
 * events are held themselves until the flush. A client gets a full snapshot in add before it joins
 * the list. The model is held by reference and must outlive the stream.
 */
#include "hub/LiveStream.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "hub/HttpConnection.h"
#include "hub/LabModel.h"

namespace {
// The two bounds cut at opposite ends: events past the first 200 of an interval are not sent,
// while for samples the newest 50 of each quantity stay.
constexpr int kMaxEventsPerFlush = 200;
constexpr int kMaxValuesPerQuantity = 50;
}  // namespace

LiveStream::LiveStream(const LabModel& model, std::function<bool()> brokerConnected,
                       QObject* parent)
    : QObject(parent), model_(model), brokerConnected_(std::move(brokerConnected)) {
    timer_.setInterval(kFlushMs);
    connect(&timer_, &QTimer::timeout, this, &LiveStream::flush);
    timer_.start();
}

QByteArray LiveStream::Message(const char* event, const QJsonObject& data) {
    // Compact JSON holds no raw line break, so it fits on one data line; the empty line ends the
    // event.
    return QByteArray("event: ") + event +
           "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
}

bool LiveStream::add(HttpConnection* connection, const QString& user, StillValid stillValid) {
    // Connections already destroyed are dropped first, so they do not count against the limits
    // below.
    clients_.removeIf([](const Client& c) { return c.connection.isNull(); });
    int mine = 0;
    for (const Client& c : clients_) {
        mine += c.user == user ? 1 : 0;
    }
    if (clients_.size() >= kMaxClients || mine >= kMaxPerUser) {
        return false;
    }
    // The whole lab first, then what changes.
    QJsonObject lab = model_.labJson();
    lab.insert(QStringLiteral("broker"), brokerConnected_());
    // Written before the client is listed: if the snapshot cannot be written, nothing has to be
    // undone. The retry field asks the browser to wait 2000 ms before connecting again.
    if (!connection->writeStream("retry: 2000\n\n" + Message("lab", lab))) {
        return false;
    }
    clients_.append({connection, user, std::move(stillValid)});
    return true;
}

void LiveStream::onBroker(bool connected) {
    // Only the latest state is kept, so a loss and a return within one interval send a single
    // message with connected true.
    broker_ = connected;
    brokerChanged_ = true;
}

void LiveStream::onNodeStatus(const QString& node, bool, qint64) {
    nodes_.insert(node, true);
}

void LiveStream::onBoardState(const QString& node, const QString& board) {
    boards_.insert({node, board}, true);
}

void LiveStream::onSamples(const QString& node, const QString& board,
                           const QVector<LabSample>& samples) {
    // With nobody listening there is nothing to gather; a page that opens later starts from the
    // model's snapshot.
    if (clients_.isEmpty()) {
        return;
    }
    auto& perBoard = values_[{node, board}];
    for (const LabSample& s : samples) {
        QVector<QPair<qint64, double>>& list = perBoard[s.quantity];
        list.append({s.tMs, s.value});
        if (list.size() > kMaxValuesPerQuantity) {
            list.remove(0, list.size() - kMaxValuesPerQuantity);
        }
    }
}

void LiveStream::onEvents(const QString& node, const QString& board,
                          const QVector<NodeEvent>& events, bool live) {
    if (clients_.isEmpty()) {
        return;
    }
    for (const NodeEvent& e : events) {
        if (events_.size() >= kMaxEventsPerFlush) {
            break;
        }
        events_.append(Message("event", {{QStringLiteral("node"), node},
                                         {QStringLiteral("board"), board},
                                         {QStringLiteral("live"), live},
                                         {QStringLiteral("event"), LabModel::EventJson(e)}}));
    }
}

void LiveStream::flush() {
    clients_.removeIf([](const Client& c) { return c.connection.isNull(); });
    QByteArray out;
    if (brokerChanged_) {
        out += Message("broker", {{QStringLiteral("connected"), broker_}});
        brokerChanged_ = false;
    }
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        QJsonObject node = model_.nodeJson(it.key());
        // Changed boards go out in messages of their own, so a node's change need not carry them
        // all again.
        node.remove(QStringLiteral("boards"));
        out += Message("node", node);
    }
    for (auto it = boards_.begin(); it != boards_.end(); ++it) {
        out += Message("board", model_.boardJson(it.key().first, it.key().second));
    }
    for (auto it = values_.begin(); it != values_.end(); ++it) {
        QJsonObject values;
        for (auto q = it->begin(); q != it->end(); ++q) {
            QJsonArray points;
            for (const auto& p : *q) {
                points.append(QJsonArray{double(p.first), p.second});
            }
            values.insert(q.key(), points);
        }
        out += Message("values", {{QStringLiteral("node"), it.key().first},
                                  {QStringLiteral("board"), it.key().second},
                                  {QStringLiteral("values"), values}});
    }
    for (const QByteArray& e : events_) {
        out += e;
    }
    nodes_.clear();
    boards_.clear();
    values_.clear();
    events_.clear();
    // Time is counted in flushes: with 100 ms each, the 150th quiet one reaches 15000 and sends a
    // comment line, which browsers ignore. Real output also starts the count again.
    sinceKeepAliveMs_ += kFlushMs;
    if (out.isEmpty() && sinceKeepAliveMs_ >= kKeepAliveMs) {
        out = ": keep-alive\n\n";
    }
    if (out.isEmpty()) {
        return;
    }
    sinceKeepAliveMs_ = 0;
    for (const Client& c : clients_) {
        // The login is asked for again before each write, so on a quiet stream its end shows at
        // the keep-alive at the latest.
        if (!c.stillValid()) {
            c.connection->close();
            continue;
        }
        c.connection->writeStream(out);
    }
}
