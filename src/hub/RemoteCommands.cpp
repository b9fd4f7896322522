/*
 * Sends JSON-RPC requests to the nodes over MQTT and matches the answers by a random correlation
 * value. An accepted request waits in pending_ until handleReply, the expire timer or the
 * destructor takes it out and calls its callback. For answers to arrive, the owner has to
 * subscribe to replyFilter() and pass received messages to handleReply.
 */
#include "hub/RemoteCommands.h"

#include <QJsonDocument>
#include <QVector>

#include <sodium.h>

#include "hub/LabTopic.h"

RemoteCommands::RemoteCommands(MqttClient& client, QString hubName, Clock clock, QObject* parent)
    : QObject(parent), client_(client), hubName_(std::move(hubName)), clock_(std::move(clock)) {
    // Deadlines are checked four times a second, so a timeout may be reported about 250 ms late.
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, &RemoteCommands::expire);
    timer_.start();
}

RemoteCommands::~RemoteCommands() {
    // Whoever waits hears that no answer will come.
    const auto pending = std::exchange(pending_, {});
    // Walks the moved-out copy, so pending_ is already empty when the callbacks run.
    for (const Pending& p : pending) {
        p.done({Reply::Outcome::NoAnswer, {}, 0, QStringLiteral("the hub is stopping")});
    }
}

QString RemoteCommands::replyTopic(const QString& node, const QString& user) const {
    return QString::fromLatin1(LabTopic::kRoot) + node + QStringLiteral("/reply/") + user + u'/' +
           hubName_;
}

QString RemoteCommands::replyFilter() const {
    // Each + stands for one level, so a single subscription covers all nodes and users, and the
    // last level limits it to this hub's replies.
    return QString::fromLatin1(LabTopic::kRoot) + QStringLiteral("+/reply/+/") + hubName_;
}

QString RemoteCommands::OutcomeName(Reply::Outcome outcome) {
    switch (outcome) {
        case Reply::Outcome::Done:
            return QStringLiteral("done");
        case Reply::Outcome::Refused:
            return QStringLiteral("refused");
        case Reply::Outcome::NoAnswer:
            return QStringLiteral("noAnswer");
        case Reply::Outcome::NotSent:
            return QStringLiteral("notSent");
    }
    return {};
}

void RemoteCommands::send(const QString& node, const QString& board, const QString& user,
                          const QString& method, const QJsonObject& params, Done done,
                          int timeoutMs) {
    // The names become topic levels, and a '/' in one would shift the others. On this and the
    // other NotSent paths, done runs before send returns.
    if (!LabTopic::IsName(node) || !LabTopic::IsName(board) || !LabTopic::IsName(user)) {
        done({Reply::Outcome::NotSent, {}, 0, QStringLiteral("not a node, board or user name")});
        return;
    }
    if (pending_.size() >= kMaxPending) {
        done({Reply::Outcome::NotSent, {}, 0, QStringLiteral("too many requests wait for nodes")});
        return;
    }
    // These 16 random bytes are the key in pending_; the id inside the JSON is not used to match
    // the answer.
    QByteArray correlation(16, '\0');
    randombytes_buf(correlation.data(), size_t(correlation.size()));
    const qint64 id = nextId_++;
    const QJsonObject request{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                              {QStringLiteral("id"), double(id)},
                              {QStringLiteral("method"), method},
                              {QStringLiteral("params"), params},
                              {QStringLiteral("sent"), double(clock_())}};
    // Sent with QoS 1 and not retained: a retained command would be delivered again to a node that
    // subscribes later.
    const bool sent = client_.publish(LabTopic::CommandTopic(node, board, user),
                                      QJsonDocument(request).toJson(QJsonDocument::Compact), 1,
                                      false, replyTopic(node, user), correlation);
    if (!sent) {
        done({Reply::Outcome::NotSent, {}, 0, QStringLiteral("the broker is not reachable")});
        return;
    }
    // Entered only once the publish is accepted. On a shared thread no reply can come first, as
    // the client hands out messages from the event loop. At clock 10000 with a timeout of 5000 the
    // deadline is 15000.
    pending_.insert(correlation, {std::move(done), clock_() + timeoutMs});
}

bool RemoteCommands::handleReply(const MqttClient::Message& m) {
    // pulsaverde/v1/<node>/reply/<user>/<hub>
    const QStringList parts = m.topic.split(u'/');
    // The split counts the root's two levels too, which puts "reply" at index 3 and the hub at 5.
    // False tells the caller that the message is not a reply to this hub.
    if (parts.size() != 6 || parts[3] != QLatin1String("reply") || parts[5] != hubName_ ||
        !m.topic.startsWith(QLatin1String(LabTopic::kRoot))) {
        return false;
    }
    const auto it = pending_.find(m.correlation);
    if (it == pending_.end()) {
        return true;  // late, or not ours to answer
    }
    // Taken out before the call, so a repeated reply finds nothing and done may itself send a new
    // request.
    const Done done = std::move(it->done);
    pending_.erase(it);
    // A payload that is not a JSON object gives an empty one here, and so ends as Refused with
    // code 0 and the default reason.
    const QJsonObject reply = QJsonDocument::fromJson(m.payload).object();
    Reply r;
    // The key's presence decides, so a result of null still counts as Done.
    if (reply.contains(QStringLiteral("result"))) {
        r.outcome = Reply::Outcome::Done;
        r.result = reply.value(QStringLiteral("result"));
    } else {
        const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
        r.outcome = Reply::Outcome::Refused;
        r.code = error.value(QStringLiteral("code")).toInt();
        r.message = error.value(QStringLiteral("message")).toString().left(500);
        if (r.message.isEmpty()) {
            r.message = QStringLiteral("the node gave no reason");
        }
    }
    done(r);
    return true;
}

void RemoteCommands::expire() {
    const qint64 now = clock_();
    QVector<Done> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A deadline equal to now has already expired.
        if (it->deadlineMs <= now) {
            expired.append(std::move(it->done));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // Told after the sweep: an answer may send the next request.
    for (const Done& done : expired) {
        done({Reply::Outcome::NoAnswer, {}, 0, QStringLiteral("the node did not answer")});
    }
}
