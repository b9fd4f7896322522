/*
 * Runs libmosquitto's network loop on a separate thread and brings its results to the thread that
 * owns the object. start sets up the handle and launches the loop; the static callbacks run on the
 * loop's thread and reach Qt only through queued calls. mutex_ guards the filters, the message
 * queue and deliveryPosted_, while the flags and the drop counter are atomic. stop joins the
 * thread before it destroys the handle, so no callback can meet a destroyed one.
 */
#include "hub/MqttClient.h"

#include <QMetaObject>
#include <QMutexLocker>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <mutex>

namespace {

// The library must be initialised before any other call to it; call_once holds this to one time,
// however many clients start and from whichever threads.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QByteArray Utf8OrNull(const QString& s) {
    return s.isEmpty() ? QByteArray() : s.toUtf8();
}

// libmosquitto reads a null pointer as "not given". An empty client id thus asks for a generated
// one, which the library accepts only with a clean start; otherwise mosquitto_new fails.
const char* CStr(const QByteArray& b) {
    return b.isEmpty() ? nullptr : b.constData();
}

}  // namespace

MqttClient::MqttClient(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

MqttClient::~MqttClient() {
    stop();
}

bool MqttClient::start(QString* error) {
    InitLibrary();
    if (mosq_) {
        return true;
    }
    const QByteArray id = options_.clientId.toUtf8();
    mosq_ = mosquitto_new(CStr(id), options_.cleanStart, this);
    if (!mosq_) {
        *error = QStringLiteral("cannot make an MQTT client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Tells the library that the application runs the loop on its own thread, so that calls from
    // other threads such as publish are handled properly.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    mosquitto_connect_v5_callback_set(mosq_, &MqttClient::OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::OnDisconnect);
    mosquitto_message_v5_callback_set(mosq_, &MqttClient::OnMessage);
    const QByteArray user = Utf8OrNull(options_.user);
    const QByteArray password = Utf8OrNull(options_.password);
    if (!user.isEmpty() &&
        mosquitto_username_pw_set(mosq_, CStr(user), CStr(password)) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("the MQTT user name is not usable");
        return false;
    }
    // The CA file alone decides whether TLS is used; certificate and key are passed as null when
    // empty.
    if (!options_.caFile.isEmpty()) {
        const QByteArray ca = options_.caFile.toLocal8Bit();
        const QByteArray cert = options_.certFile.toLocal8Bit();
        const QByteArray key = options_.keyFile.toLocal8Bit();
        const int rc = mosquitto_tls_set(mosq_, CStr(ca), nullptr, CStr(cert), CStr(key), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error =
                QStringLiteral("TLS for MQTT: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    // The will travels in the connect packet, so it has to be set before the thread connects.
    if (!options_.willTopic.isEmpty()) {
        const QByteArray topic = options_.willTopic.toUtf8();
        const int rc = mosquitto_will_set_v5(
            mosq_, topic.constData(), int(options_.willPayload.size()),
            options_.willPayload.constData(), options_.willQos, options_.willRetain, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT will: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    // Cleared before the thread exists; left over from an earlier stop(), it would end the new
    // loop at once.
    stopping_ = false;
    const QByteArray host = options_.host.toUtf8();
    const int port = options_.port;
    const int keepAlive = options_.keepAliveSeconds;
    const quint32 expiry = options_.sessionExpirySeconds;
    // The first connect blocks (name look-up, TCP, TLS): on the library's thread, not ours.
    thread_ = std::thread([this, host, port, keepAlive, expiry] {
        mosquitto_property* props = nullptr;
        // Without the property, MQTT 5 ends the session together with the connection, which is
        // what 0 asks for.
        if (expiry > 0) {
            mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, expiry);
        }
        // A failure here does not reach the caller of start(), which has already returned or soon
        // will; the loop below tries again.
        mosquitto_connect_bind_v5(mosq_, host.constData(), port, keepAlive, nullptr, props);
        mosquitto_property_free_all(&props);
        // Connects again after every loss until stop().
        while (!stopping_.load()) {
            // Reconnects by itself after ordinary losses. When it does return, the pause keeps a
            // lasting error from spinning the thread.
            mosquitto_loop_forever(mosq_, 200, 1);
            if (!stopping_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                mosquitto_reconnect(mosq_);
            }
        }
    });
    return true;
}

void MqttClient::stop(bool withWill) {
    if (!mosq_) {
        return;
    }
    // The order matters: the flag first, so the thread does not reconnect, then the disconnect
    // that makes the loop return, then the join, and only then the destroy. The join also means
    // this must not be called from a library callback.
    stopping_ = true;
    mosquitto_disconnect_v5(mosq_, withWill ? MQTT_RC_DISCONNECT_WITH_WILL_MSG : 0, nullptr);
    if (thread_.joinable()) {
        thread_.join();
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
}

void MqttClient::subscribe(const QString& filter, int qos) {
    {
        QMutexLocker lock(&mutex_);
        // Both lists grow together under the lock, since OnConnect pairs them by index.
        filters_.append(filter);
        filterQos_.append(qos);
    }
    if (mosq_ && connected_.load()) {
        const QByteArray f = filter.toUtf8();
        mosquitto_subscribe_v5(mosq_, nullptr, f.constData(), qos, 0, nullptr);
    }
}

bool MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain,
                         const QString& responseTopic, const QByteArray& correlation) {
    if (!mosq_) {
        return false;
    }
    mosquitto_property* props = nullptr;
    if (!responseTopic.isEmpty()) {
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC,
                                      responseTopic.toUtf8().constData());
    }
    if (!correlation.isEmpty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      uint16_t(correlation.size()));
    }
    const QByteArray t = topic.toUtf8();
    // True means only that the library accepted the message, not that the broker has it. The
    // library copies the properties, so they are freed here either way.
    const int rc = mosquitto_publish_v5(mosq_, nullptr, t.constData(), int(payload.size()),
                                        payload.constData(), qos, retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto* m, void* selfPtr, int rc, int, const mqtt5__property*) {
    auto* self = static_cast<MqttClient*>(selfPtr);
    // The broker refused the connection: nothing is subscribed and connected() is not emitted.
    if (rc != 0) {
        return;
    }
    QStringList filters;
    QVector<int> qos;
    {
        // Copied so that the lock is not held during the library calls below. The whole list is
        // sent each time because a broker without a kept session has forgotten it.
        QMutexLocker lock(&self->mutex_);
        filters = self->filters_;
        qos = self->filterQos_;
    }
    for (int i = 0; i < filters.size(); ++i) {
        const QByteArray f = filters[i].toUtf8();
        mosquitto_subscribe_v5(m, nullptr, f.constData(), qos[i], 0, nullptr);
    }
    self->connected_ = true;
    // Queued, so the signal is emitted on the owner's thread and not on the network thread.
    QMetaObject::invokeMethod(
        self, [self] { emit self->connected(); }, Qt::QueuedConnection);
}

void MqttClient::OnDisconnect(mosquitto*, void* selfPtr, int, const mqtt5__property*) {
    auto* self = static_cast<MqttClient*>(selfPtr);
    self->connected_ = false;
    QMetaObject::invokeMethod(
        self, [self] { emit self->disconnected(); }, Qt::QueuedConnection);
}

void MqttClient::OnMessage(mosquitto*, void* selfPtr, const mosquitto_message* msg,
                           const mqtt5__property* props) {
    auto* self = static_cast<MqttClient*>(selfPtr);
    MqttClient::Message m;
    // The message belongs to the library and is valid only during this callback, hence the deep
    // copies.
    m.topic = QString::fromUtf8(msg->topic);
    m.payload = QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen);
    m.qos = msg->qos;
    m.retained = msg->retain;
    char* response = nullptr;
    // The read functions allocate what they return, and the caller has to free it.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        m.responseTopic = QString::fromUtf8(response);
        free(response);
    }
    void* data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
        m.correlation = QByteArray(static_cast<const char*>(data), length);
        free(data);
    }
    bool post = false;
    {
        QMutexLocker lock(&self->mutex_);
        // When the queue is full the arriving message is dropped and counted; those already
        // waiting stay.
        if (int(self->queue_.size()) >= self->options_.maxQueued) {
            self->dropped_.fetch_add(1);
            return;
        }
        self->queue_.push_back(std::move(m));
        // One queued call serves a whole batch: the first message posts deliver(), and those
        // arriving before it runs find the flag set and just join the queue.
        post = !self->deliveryPosted_;
        self->deliveryPosted_ = true;
    }
    if (post) {
        QMetaObject::invokeMethod(self, &MqttClient::deliver, Qt::QueuedConnection);
    }
}

void MqttClient::deliver() {
    std::deque<MqttClient::Message> batch;
    {
        QMutexLocker lock(&mutex_);
        // The swap empties the queue in one step, and the flag is cleared under the same lock, so
        // a later message posts a new call. The signals go out without the lock, so a slot may
        // call subscribe(), which takes it.
        batch.swap(queue_);
        deliveryPosted_ = false;
    }
    for (const MqttClient::Message& m : batch) {
        emit messageReceived(m);
    }
}
