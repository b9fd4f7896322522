#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <deque>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

// An MQTT 5 client on libmosquitto. The library's own thread talks to the
// broker and connects again after a loss; what it receives waits in a bounded
// queue and is handed out on the thread that owns this object.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Message {
        QString topic;
        QByteArray payload;
        int qos = 0;
        bool retained = false;
        QString responseTopic;   // MQTT 5
        QByteArray correlation;  // MQTT 5
    };
    struct Options {
        QString host = QStringLiteral("127.0.0.1");
        int port = 1883;
        QString clientId;
        QString user;
        QString password;
        QString caFile;    // TLS when set
        QString certFile;  // a client certificate, optional
        QString keyFile;
        int keepAliveSeconds = 10;
        bool cleanStart = true;
        quint32 sessionExpirySeconds = 0;  // kept by the broker after a loss, with cleanStart false
        QString willTopic;
        QByteArray willPayload;
        bool willRetain = false;
        int willQos = 1;
        int maxQueued = 200000;  // messages waiting for this thread; more are dropped (counted)
    };

    explicit MqttClient(Options options, QObject* parent = nullptr);
    ~MqttClient() override;

    // Starts talking to the broker; false when the options cannot be used.
    bool start(QString* error);
    // Leaves the broker. With the will: as if the connection had been lost
    // (MQTT 5 reason 0x04), so the broker tells the others.
    void stop(bool withWill = false);
    bool isConnected() const { return connected_.load(); }

    // Kept and sent again at every connect.
    void subscribe(const QString& filter, int qos);
    // false when the library refused it at once (too large, not connected and QoS 0 ...).
    bool publish(const QString& topic, const QByteArray& payload, int qos, bool retain,
                 const QString& responseTopic = {}, const QByteArray& correlation = {});
    quint64 droppedMessages() const { return dropped_.load(); }

signals:
    void connected();
    void disconnected();
    void messageReceived(const MqttClient::Message& message);

private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* props);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* props);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mqtt5__property* props);
    void deliver();

    Options options_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<quint64> dropped_{0};
    QMutex mutex_;
    QStringList filters_;
    QVector<int> filterQos_;
    std::deque<Message> queue_;
    bool deliveryPosted_ = false;
};
