#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <thread>

#include "lab/LabService.h"

// One message the broker delivered, with the MQTT 5 properties a request uses.
struct MqttMessage {
    QByteArray topic;
    QByteArray payload;
    QByteArray responseTopic;
    QByteArray correlation;
    bool hasExpiry = false;
    quint32 expirySeconds = 0;  // what was left of it when the broker sent it
};
Q_DECLARE_METATYPE(MqttMessage)

struct MqttLinkConfig {
    LabOptions options;  // the broker, the files, the user and the keep-alive
    QByteArray clientId;
    // Kept by the broker and published (retained) when the node vanishes.
    QByteArray willTopic;
    QByteArray willPayload;
    // Subscribed (QoS 1) again at every connect: the session starts clean.
    QList<QByteArray> subscriptions;
    // The largest packet the broker may send us (MQTT 5): larger ones it drops.
    quint32 maxIncomingBytes = 128 * 1024;
};

// The node's one connection to the broker (MQTT 5 over TCP or TLS), with the
// client library on a thread of its own, so neither a slow broker nor a name
// look-up holds up the program's thread. It connects, loses and connects
// again by itself, waiting one second more after each failed try (at most
// kMaxRetrySeconds). Everything it tells arrives as signals on the thread
// that made it. Messages handed over (QoS 1) stay with the library until the
// broker has them, across a lost connection. The only file that knows the
// client library.
class MqttLink : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRetrySeconds = 30;
    // Delivered messages waiting for this thread; beyond, new ones are dropped.
    static constexpr int kMaxWaitingMessages = 256;
    // How long Stop waits for the last words to leave.
    static constexpr int kStopWaitMs = 1500;

    explicit MqttLink(QObject* parent = nullptr);
    ~MqttLink() override;  // Stop()

    // Sets the link up and starts connecting; false (with the reason) when
    // the library refuses the options (a certificate file it cannot read).
    bool Start(const MqttLinkConfig& config, QString* error);
    // Publishes lastPayload on lastTopic (retained) if the broker is there,
    // leaves cleanly (so the broker drops the will) and ends the thread.
    void Stop(const QByteArray& lastTopic = {}, const QByteArray& lastPayload = {});

    bool IsUp() const { return m_up; }
    // QoS 1. The message id (>0) once the library has taken it, -1 when not
    // (not started, too large for the broker).
    int Publish(const QByteArray& topic, const QByteArray& payload, bool retain,
                const QByteArray& correlation = {});
    // Delivered messages dropped because too many waited for this thread.
    quint64 DroppedMessages() const;

signals:
    void up();
    // A lost connection or a failed try; why says what happened and what to do.
    void down(const QString& why);
    // The broker's answer to a published message (reasonCode >= 0x80: refused).
    void acknowledged(int mid, int reasonCode);
    // The broker's answer to the subscriptions, a QoS or reason code each.
    void subscribed(const QList<int>& granted);
    void messageReceived(const MqttMessage& message);

public:
    struct Shared;  // with the library's thread

private:
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    bool m_up = false;
};
