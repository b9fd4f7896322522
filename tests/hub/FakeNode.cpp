/*
 * Publishes numbered readings from a 50 ms timer through an MqttClient and fills the hole after a
 * lost connection. onTick counts on whether or not the broker is there, so a value's number tells
 * which tick it belongs to. lostAtTick_ links the two slots: onTick sets it when the connection
 * drops, which holds back live values, and onConnected sends the backlog and sets it back to -1.
 */
#include "FakeNode.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Milliseconds are needed because 20 ticks share each second: tick 3 lies 150 ms after kT0.
QString Iso(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}
}  // namespace

FakeNode::FakeNode(QString node, QStringList boards, quint16 brokerPort, QObject* parent)
    : QObject(parent), node_(std::move(node)), boards_(std::move(boards)), port_(brokerPort) {
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, &FakeNode::onTick);
}

// client_ is null until start() has been called.
FakeNode::~FakeNode() {
    if (client_) {
        client_->stop();
    }
}

bool FakeNode::start(QString* error) {
    MqttClient::Options o;
    o.port = port_;
    o.clientId = node_;
    o.keepAliveSeconds = 5;
    // Same topic as the retained online status from onConnected, so the will replaces that status
    // for late subscribers too.
    o.willTopic = QStringLiteral("pulsaverde/v1/%1/status").arg(node_);
    o.willPayload = "\"offline\"";
    o.willRetain = true;
    client_ = std::make_unique<MqttClient>(o);
    // Connected before the client starts, so the first connected signal cannot be missed.
    connect(client_.get(), &MqttClient::connected, this, &FakeNode::onConnected);
    if (!client_->start(error)) {
        return false;
    }
    timer_.start();
    return true;
}

// Needs an earlier start(). The timer stops first, so no tick records this as a loss.
void FakeNode::vanish() {
    timer_.stop();
    client_->stop(true);
}

// Depends on the tick number alone, so a backlog entry equals the live one byte for byte. Tick 40
// gives value 40, kT0 plus 2000 ms and monotonic 2.0.
QByteArray FakeNode::valuesEntry(int tick) const {
    const QJsonObject v{{"quantity", "pressure"},
                        {"value", double(tick)},
                        {"unit", "mbar"},
                        {"time", Iso(kT0 + tick * kTickMs)},
                        {"monotonic", tick * 0.05}};
    return QJsonDocument(v).toJson(QJsonDocument::Compact);
}

void FakeNode::note(const QString& text) {
    const QJsonObject e{{"kind", "note"},
                        {"source", "protocol"},
                        {"text", text},
                        {"time", Iso(kT0 + tick_ * kTickMs)},
                        {"monotonic", tick_ * 0.05}};
    const QByteArray entry = QJsonDocument(e).toJson(QJsonDocument::Compact);
    if (client_->isConnected()) {
        for (const QString& board : boards_) {
            client_->publish(QStringLiteral("pulsaverde/v1/%1/%2/events").arg(node_, board),
                             "{\"board\":\"" + board.toUtf8() + "\",\"events\":[" + entry + "]}", 1,
                             false);
        }
        // Holds just the latest event sent live; onConnected repeats it ahead of the queued ones.
        lastEvents_ = entry;
    } else {
        eventsSinceLoss_.append(entry);
    }
}

void FakeNode::onTick() {
    const bool up = client_->isConnected();
    // wasConnected_ keeps the ticks before the first connection from counting as a loss, and the
    // test on lostAtTick_ keeps the first lost tick while the outage lasts.
    if (wasConnected_ && !up && lostAtTick_ < 0) {
        lostAtTick_ = tick_;
    }
    // A tick that finds the connection back before onConnected has run sends nothing; its value
    // goes out with the backlog instead.
    if (up && lostAtTick_ < 0) {
        for (const QString& board : boards_) {
            client_->publish(
                QStringLiteral("pulsaverde/v1/%1/%2/values").arg(node_, board),
                "{\"board\":\"" + board.toUtf8() + "\",\"values\":[" + valuesEntry(tick_) + "]}", 0,
                false);
        }
    }
    ++tick_;
}

void FakeNode::onConnected() {
    client_->publish(QStringLiteral("pulsaverde/v1/%1/status").arg(node_),
                     QJsonDocument(QJsonObject{{"status", "online"},
                                               {"version", "test"},
                                               {"boards", QJsonArray::fromStringList(boards_)},
                                               {"started", Iso(kT0)}})
                         .toJson(QJsonDocument::Compact),
                     1, true);
    for (const QString& board : boards_) {
        client_->publish(QStringLiteral("pulsaverde/v1/%1/%2/state").arg(node_, board),
                         QJsonDocument(QJsonObject{{"connection", "connected"},
                                                   {"port", "SIM1"},
                                                   {"time", Iso(kT0 + tick_ * kTickMs)}})
                             .toJson(QJsonDocument::Compact),
                         1, true);
    }
    if (lostAtTick_ >= 0) {
        // What the broker may have missed, in chunks, QoS 1; the event sent
        // last before the loss once more, as the record has it.
        const int from = std::max(0, lostAtTick_ - kOverlapTicks);
        // tick_ itself is left out, as the next onTick sends it live. Lost at tick 100 and back at
        // 250, the range is 60 to 249, sent as 60..159 and 160..249.
        const int to = tick_;
        for (const QString& board : boards_) {
            const QString topic = QStringLiteral("pulsaverde/v1/%1/%2/backlog").arg(node_, board);
            for (int start = from; start < to; start += 100) {
                QByteArray list;
                for (int i = start; i < std::min(to, start + 100); ++i) {
                    list += (list.isEmpty() ? "" : ",") + valuesEntry(i);
                }
                client_->publish(topic,
                                 "{\"board\":\"" + board.toUtf8() + "\",\"values\":[" + list + "]}",
                                 1, false);
                ++backlogMessages_;
            }
            QByteArray events = lastEvents_;
            for (const QByteArray& e : eventsSinceLoss_) {
                events += (events.isEmpty() ? "" : ",") + e;
            }
            if (!events.isEmpty()) {
                client_->publish(
                    topic, "{\"board\":\"" + board.toUtf8() + "\",\"events\":[" + events + "]}", 1,
                    false);
                ++backlogMessages_;
            }
        }
        // Cleared after the loop because every board gets the same events.
        eventsSinceLoss_.clear();
        lostAtTick_ = -1;
    }
    wasConnected_ = true;
}
