#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QTimer>

#include <functional>

#include "hub/MqttClient.h"

// Requests to the nodes in an operator's own name: a JSON-RPC 2.0 request on
// pulsaverde/v1/<node>/<board>/cmd/<operator>, answered on that operator's
// reply topic at the node, pulsaverde/v1/<node>/reply/<operator>/<hub>, with
// the request's correlation data. The node decides, by the topic's user,
// whether that operator may; the broker's ACL lets the hub publish there. A
// node that does not answer in time is reported as such.
class RemoteCommands : public QObject {
    Q_OBJECT
public:
    struct Reply {
        enum class Outcome { Done, Refused, NoAnswer, NotSent };
        Outcome outcome = Outcome::NoAnswer;
        QJsonValue result;
        int code = 0;
        QString message;
    };
    using Done = std::function<void(const Reply&)>;
    using Clock = std::function<qint64()>;

    static constexpr int kTimeoutMs = 5000;
    static constexpr int kMaxPending = 1024;

    RemoteCommands(MqttClient& client, QString hubName, Clock clock, QObject* parent = nullptr);
    ~RemoteCommands() override;

    QString replyTopic(const QString& node, const QString& user) const;
    // What the hub subscribes to for the answers.
    QString replyFilter() const;
    void send(const QString& node, const QString& board, const QString& user, const QString& method,
              const QJsonObject& params, Done done, int timeoutMs = kTimeoutMs);
    // True when the message was an answer to one of ours.
    bool handleReply(const MqttClient::Message& message);

    static QString OutcomeName(Reply::Outcome outcome);

private:
    struct Pending {
        Done done;
        qint64 deadlineMs = 0;
    };
    void expire();

    MqttClient& client_;
    QString hubName_;
    Clock clock_;
    QTimer timer_;
    QHash<QByteArray, Pending> pending_;
    qint64 nextId_ = 1;
};
