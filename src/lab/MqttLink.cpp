/*
 * Keeps one MQTT 5 connection alive on a thread of its own and reports to the program through
 * queued signals. Start sets up the library's handle and launches Run, which connects, pumps the
 * library's loop and tries again after a pause. The library's callbacks turn what happens into
 * calls posted to the link's thread, while Publish uses the handle directly from the program's
 * side. Both sides meet in Shared, whose three mutexes each cover their own group of fields. Stop
 * first silences the signals, then gives Run a bounded time to say goodbye.
 */
#include "lab/MqttLink.h"

#include <QFile>
#include <QMetaObject>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <mosquitto.h>
#include <mqtt_protocol.h>

// Held by both the link and Run's thread, so a thread that Stop had to detach still has its state.
// config and broker are filled in before the thread starts and only read afterwards, so they need
// no lock.
struct MqttLink::Shared {
    MqttLinkConfig config;
    QString broker;  // for messages

    // The receiver of what the library tells; cleared when the link stops.
    std::mutex postMutex;
    MqttLink* receiver = nullptr;
    // Raised on the library's thread and lowered on the receiver's, hence atomic.
    std::atomic<int> waiting{0};
    std::atomic<quint64> dropped{0};

    // The library's handle, for the program's thread while it may use it:
    // not while a connect sets up the library's sockets again.
    std::mutex callMutex;
    mosquitto* mosq = nullptr;
    bool connecting = false;

    // Stopping, and what the library said during one try (its thread and callbacks).
    std::mutex stateMutex;
    std::condition_variable wake;
    bool stopping = false;
    bool finished = false;
    QByteArray lastTopic;
    QByteArray lastPayload;
    bool accepted = false;  // the broker accepted this try's CONNECT
    QString refusal;        // the broker's reason when it did not
    QString lastLog;        // the library's last warning or error (TLS failures)

    template <typename F>
    void Post(F f) {
        // Held while the call is queued, so Stop cannot clear the receiver between the test and
        // its use. The queued connection makes f run in the receiver's own thread; with no
        // receiver, f is dropped.
        std::lock_guard<std::mutex> lock(postMutex);
        if (receiver)
            QMetaObject::invokeMethod(
                receiver, [r = receiver, f = std::move(f)] { f(*r); }, Qt::QueuedConnection);
    }
    // Takes stateMutex itself, so it must not be called with that mutex held: std::mutex is not
    // recursive.
    bool Stopping() {
        std::lock_guard<std::mutex> lock(stateMutex);
        return stopping;
    }
};

namespace {

// obj is the pointer Start gave to mosquitto_new.
MqttLink::Shared& SharedOf(void* obj) {
    return *static_cast<MqttLink::Shared*>(obj);
}

void OnConnect(mosquitto* mosq, void* obj, int rc, int, const mosquitto_property*) {
    MqttLink::Shared& s = SharedOf(obj);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        // Only kept here; Run passes it on through Describe when the try ends.
        s.refusal = QString::fromUtf8(mosquitto_reason_string(rc));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        s.accepted = true;
    }
    // The client is created with a clean session, so the broker forgets the subscriptions and they
    // are made again on every accepted connect.
    for (const QByteArray& topic : s.config.subscriptions)
        mosquitto_subscribe_v5(mosq, nullptr, topic.constData(), 1, 0, nullptr);
    s.Post([](MqttLink& link) { emit link.up(); });
}

// mid is the number Publish returned for the message, which lets a listener match the two.
void OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
    SharedOf(obj).Post([mid, reason](MqttLink& link) { emit link.acknowledged(mid, reason); });
}

void OnSubscribe(mosquitto*, void* obj, int, int count, const int* granted,
                 const mosquitto_property*) {
    // The array belongs to the library and lasts only for this callback, so the codes are copied
    // before posting.
    QList<int> codes;
    for (int i = 0; i < count; ++i)
        codes << granted[i];
    SharedOf(obj).Post([codes](MqttLink& link) { emit link.subscribed(codes); });
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* message,
               const mosquitto_property* props) {
    MqttLink::Shared& s = SharedOf(obj);
    // A peer that floods must not grow the program's queue.
    if (s.waiting.load() >= MqttLink::kMaxWaitingMessages) {
        ++s.dropped;
        return;
    }
    // The library frees the message after this callback; topic and payload are copied for the
    // receiver's thread.
    MqttMessage m;
    m.topic = QByteArray(message->topic);
    m.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        m.responseTopic = QByteArray(responseTopic);
        // The library hands out an allocated copy, which is the caller's to free; the same goes
        // for the correlation data below.
        std::free(responseTopic);
    }
    void* correlation = nullptr;
    uint16_t correlationLength = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlationLength, false)) {
        m.correlation = QByteArray(static_cast<const char*>(correlation), correlationLength);
        std::free(correlation);
    }
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false)) {
        // Keeps "no expiry" apart from an expiry of 0 seconds: the request guard refuses the
        // second as expired.
        m.hasExpiry = true;
        m.expirySeconds = expiry;
    }
    // Counted before posting, because the receiver may run the call and count down at once.
    ++s.waiting;
    s.Post([m, &waiting = s.waiting](MqttLink& link) {
        --waiting;
        emit link.messageReceived(m);
    });
}

void OnLog(mosquitto*, void* obj, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0)
        return;
    MqttLink::Shared& s = SharedOf(obj);
    std::lock_guard<std::mutex> lock(s.stateMutex);
    s.lastLog = QString::fromUtf8(text);
}

// What went wrong with one try, and what the user can do about it.
QString Describe(MqttLink::Shared& s, int rc, int savedErrno, bool wasUp) {
    std::lock_guard<std::mutex> lock(s.stateMutex);
    const QString& broker = s.broker;
    // The broker's own reason comes first: after a refusal, rc would tell only how the connection
    // ended.
    if (!s.refusal.isEmpty())
        return QStringLiteral(
                   "The broker at %1 refused the node: %2. Check --lab-user and its "
                   "password file (or the node's certificate) and the broker's ACL")
            .arg(broker, s.refusal);
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            if (wasUp)
                return QStringLiteral("Lost the broker at %1: %2; connecting again")
                    .arg(broker, QString::fromLocal8Bit(std::strerror(savedErrno)));
            return QStringLiteral("Cannot reach the broker at %1: %2")
                .arg(broker, QString::fromLocal8Bit(std::strerror(savedErrno)));
        case MOSQ_ERR_EAI:
            return QStringLiteral("The broker's host in %1 is not known").arg(broker);
        case MOSQ_ERR_TLS:
            return QStringLiteral(
                       "TLS with the broker at %1 failed (%2): check that --lab-ca "
                       "names the authority that signed the broker's certificate, "
                       "that the certificate names this host, and that the port "
                       "speaks TLS")
                .arg(broker, s.lastLog.isEmpty() ? QStringLiteral("no detail") : s.lastLog);
        case MOSQ_ERR_KEEPALIVE:
            return QStringLiteral("The broker at %1 stopped answering; connecting again")
                .arg(broker);
        default:
            break;
    }
    // Codes without a text of their own are told apart by whether the broker had accepted this
    // try.
    if (!s.accepted)
        return QStringLiteral(
                   "The broker at %1 closed the connection before accepting the "
                   "node (%2): a plain connection to a TLS port? Use mqtts:// "
                   "with --lab-ca")
            .arg(broker, QString::fromUtf8(mosquitto_strerror(rc)));
    return QStringLiteral("Lost the broker at %1 (%2); connecting again")
        .arg(broker, QString::fromUtf8(mosquitto_strerror(rc)));
}

// Owns mosq from here on and destroys it at the end. Each round is one try: connect, loop until an
// error or a stop, report down, pause.
void Run(std::shared_ptr<MqttLink::Shared> shared, mosquitto* mosq) {
    MqttLink::Shared& s = *shared;
    const LabOptions& o = s.config.options;
    const QByteArray host = o.host.toUtf8();
    // Used again for every try, so freed only after the outer loop.
    mosquitto_property* connectProps = nullptr;
    mosquitto_property_add_int32(&connectProps, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                 s.config.maxIncomingBytes);
    // At most 32 QoS 1 or 2 messages may be on their way to this client unacknowledged.
    mosquitto_property_add_int16(&connectProps, MQTT_PROP_RECEIVE_MAXIMUM, 32);
    int failures = 0;
    bool open = false;  // the last try reached the broker and the socket is open
    while (!s.Stopping()) {
        {
            // Cleared for each try, so that Describe does not report the reason of an earlier one.
            std::lock_guard<std::mutex> lock(s.stateMutex);
            s.accepted = false;
            s.refusal.clear();
            s.lastLog.clear();
        }
        {
            // Only the flag is set under the lock. Holding the mutex through the connect would
            // block Publish for as long as that takes; this way it returns -1 at once.
            std::lock_guard<std::mutex> lock(s.callMutex);
            s.connecting = true;
        }
        // Zeroed before and saved right after the call, since later calls may change errno before
        // Describe reads it.
        errno = 0;
        int rc = mosquitto_connect_bind_v5(mosq, host.constData(), o.port, o.keepAliveSeconds,
                                           nullptr, connectProps);
        int savedErrno = errno;
        {
            std::lock_guard<std::mutex> lock(s.callMutex);
            s.connecting = false;
        }
        bool wasUp = false;
        // Success here does not yet mean that the broker accepted the node; that comes through
        // OnConnect, called from within mosquitto_loop.
        if (rc == MOSQ_ERR_SUCCESS) {
            open = true;
            while (!s.Stopping()) {
                errno = 0;
                // Waits at most 250 ms, which is how soon a stop is noticed on a quiet connection.
                rc = mosquitto_loop(mosq, 250, 1);
                savedErrno = errno;
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                if (!wasUp) {
                    std::lock_guard<std::mutex> lock(s.stateMutex);
                    wasUp = s.accepted;
                }
            }
            // Stopped with a working connection: open stays true, so the goodbye below is sent and
            // no down is reported.
            if (s.Stopping() && rc == MOSQ_ERR_SUCCESS)
                break;
            open = false;
        }
        const QString why = Describe(s, rc, savedErrno, wasUp);
        s.Post([why](MqttLink& link) { emit link.down(why); });
        // Pauses grow by a second: 1, 2, 3 and so on up to kMaxRetrySeconds. A connection that had
        // been up starts again at 1.
        failures = wasUp ? 1 : std::min(failures + 1, MqttLink::kMaxRetrySeconds);
        std::unique_lock<std::mutex> lock(s.stateMutex);
        // Stop ends the pause early. The predicate reads the flag directly because the lock is
        // already held.
        s.wake.wait_for(lock, std::chrono::seconds(failures), [&s] { return s.stopping; });
    }
    mosquitto_property_free_all(&connectProps);
    if (open) {
        QByteArray topic, payload;
        {
            std::lock_guard<std::mutex> lock(s.stateMutex);
            topic = s.lastTopic;
            payload = s.lastPayload;
        }
        // A normal disconnect makes the broker discard the will, so a closing state has to be
        // published here, retained as the will is.
        if (!topic.isEmpty())
            mosquitto_publish_v5(mosq, nullptr, topic.constData(), int(payload.size()),
                                 payload.constData(), 1, true, nullptr);
        mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(MqttLink::kStopWaitMs);
        // Keeps the socket going for what was just queued, until the library reports an end or the
        // time is up.
        while (mosquitto_loop(mosq, 100, 1) == MOSQ_ERR_SUCCESS &&
               std::chrono::steady_clock::now() < deadline) {
        }
    }
    {
        // Cleared under callMutex before the handle is destroyed, so that Publish finds null and
        // not a freed handle.
        std::lock_guard<std::mutex> lock(s.callMutex);
        s.mosq = nullptr;
    }
    mosquitto_destroy(mosq);
    std::lock_guard<std::mutex> lock(s.stateMutex);
    // Set last, when the handle is gone: Stop takes it as the sign that joining will not block for
    // long.
    s.finished = true;
    s.wake.notify_all();
}

}  // namespace

MqttLink::MqttLink(QObject* parent) : QObject(parent) {
    // A function's static is initialised once, so the type and the library are set up with the
    // first link only.
    static const int kInit = [] {
        qRegisterMetaType<MqttMessage>();
        return mosquitto_lib_init();
    }();
    Q_UNUSED(kInit);
    // Connected first, so every other receiver already sees the new state.
    connect(this, &MqttLink::up, this, [this] { m_up = true; });
    connect(this, &MqttLink::down, this, [this] { m_up = false; });
}

// Stop joins or detaches the thread; destroying a std::thread that is still joinable would end the
// program.
MqttLink::~MqttLink() {
    Stop();
}

// On a link already started this returns true and ignores the new config. After a failure m_shared
// is still empty, so Start may be called again.
bool MqttLink::Start(const MqttLinkConfig& config, QString* error) {
    if (m_shared)
        return true;
    auto shared = std::make_shared<Shared>();
    shared->config = config;
    shared->broker = config.options.BrokerText();
    shared->receiver = this;
    const LabOptions& o = config.options;
    mosquitto* mosq = mosquitto_new(config.clientId.constData(), true, shared.get());
    // Serves every failure before the thread exists, including a null handle, and copes with a
    // null error.
    auto fail = [&](const QString& why) {
        if (mosq)
            mosquitto_destroy(mosq);
        if (error)
            *error = why;
        return false;
    };
    if (!mosq)
        return fail(QStringLiteral("The MQTT client library could not be set up"));
    // Response topic, correlation data and expiry are MQTT 5 properties, so the older protocol
    // would not carry them.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Tells the library that several threads use the handle: Run drives the loop while Publish is
    // called from the program's.
    mosquitto_threaded_set(mosq, true);
    if (o.tls) {
        const QByteArray ca = QFile::encodeName(o.caFile);
        const QByteArray cert = QFile::encodeName(o.certFile);
        const QByteArray key = QFile::encodeName(o.keyFile);
        // Without a CA file of its own the node trusts the system's authorities.
        const int rc = mosquitto_tls_set(mosq, ca.isEmpty() ? nullptr : ca.constData(),
                                         ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                         cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail(QStringLiteral("The certificate files cannot be used (%1): check "
                                       "--lab-ca, --lab-cert and --lab-key")
                            .arg(QString::fromUtf8(mosquitto_strerror(rc))));
    }
    if (!o.user.isEmpty())
        mosquitto_username_pw_set(mosq, o.user.toUtf8().constData(), o.password.constData());
    // The will travels in the CONNECT packet, so it must be set before the first try.
    if (!config.willTopic.isEmpty())
        mosquitto_will_set_v5(mosq, config.willTopic.constData(), int(config.willPayload.size()),
                              config.willPayload.constData(), 1, true, nullptr);
    mosquitto_connect_v5_callback_set(mosq, OnConnect);
    mosquitto_publish_v5_callback_set(mosq, OnPublish);
    mosquitto_subscribe_v5_callback_set(mosq, OnSubscribe);
    mosquitto_message_v5_callback_set(mosq, OnMessage);
    mosquitto_log_callback_set(mosq, OnLog);
    shared->mosq = mosq;
    m_shared = shared;
    // Started last, when options, will and callbacks are all in place.
    m_thread = std::thread(Run, shared, mosq);
    return true;
}

void MqttLink::Stop(const QByteArray& lastTopic, const QByteArray& lastPayload) {
    if (!m_shared)
        return;
    {
        // Done first, so nothing more is posted to the link while it shuts down; this is also why
        // m_up is reset by hand at the end.
        std::lock_guard<std::mutex> lock(m_shared->postMutex);
        m_shared->receiver = nullptr;
    }
    // The last message and the flag are set under one lock, so Run finds the message once it sees
    // the stop.
    std::unique_lock<std::mutex> lock(m_shared->stateMutex);
    m_shared->lastTopic = lastTopic;
    m_shared->lastPayload = lastPayload;
    m_shared->stopping = true;
    m_shared->wake.notify_all();
    // A try to an unreachable host can block in the system's connect for
    // minutes: the thread then ends on its own, with nothing of ours left.
    const bool ended = m_shared->wake.wait_for(lock, std::chrono::milliseconds(kStopWaitMs + 500),
                                               [this] { return m_shared->finished; });
    // The mutex lives in Shared, so it must be released before the reset below may destroy it.
    lock.unlock();
    if (ended)
        m_thread.join();
    else
        m_thread.detach();
    m_shared.reset();
    m_up = false;
}

// Returns the library's message number, or -1 when nothing was taken: not started, connecting
// right now, already shut down, or an error from the library.
int MqttLink::Publish(const QByteArray& topic, const QByteArray& payload, bool retain,
                      const QByteArray& correlation) {
    if (!m_shared)
        return -1;
    std::lock_guard<std::mutex> lock(m_shared->callMutex);
    if (!m_shared->mosq || m_shared->connecting)
        return -1;
    mosquitto_property* props = nullptr;
    if (!correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      static_cast<uint16_t>(correlation.size()));
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_shared->mosq, &mid, topic.constData(),
                                        int(payload.size()), payload.constData(), 1, retain, props);
    // The library makes its own copy of the properties, so they are freed here whether or not it
    // took the message.
    mosquitto_property_free_all(&props);
    // Without a connection the library keeps a QoS 1 message for the next one.
    return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN ? mid : -1;
}

// Each Start makes a new Shared, so the count begins at 0 again, and it reads 0 while the link is
// stopped.
quint64 MqttLink::DroppedMessages() const {
    return m_shared ? m_shared->dropped.load() : 0;
}
