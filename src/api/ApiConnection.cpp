/*
 * Queues and paces what goes out to one client over its web socket, and meters the requests coming
 * in. Answers and notifications wait in separate queues that Flush drains into the socket, called
 * after each new message and again whenever the socket reports bytes written. Values take an extra
 * step: one arriving too soon waits in a single slot until a timer sends it. Once m_closing is
 * set, nothing more is queued or flushed.
 */
#include "api/ApiConnection.h"

#include <algorithm>
#include <cmath>

#include "api/ApiLog.h"
#include "api/ApiWebSocket.h"

ApiConnection::ApiConnection(ApiWebSocket* socket, QString name, QString peer, const IClock& clock,
                             QObject* parent)
    : QObject(parent),
      m_socket(socket),
      m_name(std::move(name)),
      m_peer(std::move(peer)),
      m_clock(clock) {
    m_socket->setParent(this);
    m_bucketAt = m_clock.SteadySeconds();
    m_valuesTimer.setSingleShot(true);
    connect(&m_valuesTimer, &QTimer::timeout, this, &ApiConnection::SendPendingValues);
    connect(m_socket, &ApiWebSocket::TextReceived, this,
            [this](const QString& text) { emit TextReceived(this, text); });
    connect(m_socket, &ApiWebSocket::BytesWritten, this, [this] { Flush(); });
    connect(m_socket, &ApiWebSocket::Disconnected, this, &ApiConnection::OnDisconnected);
}

ApiConnection::~ApiConnection() {
    // The socket reports its end while it goes: not to a half-destroyed connection.
    m_socket->disconnect(this);
    // Deleted here, while the members still exist; left to QObject's child cleanup, the socket
    // would outlive them.
    delete m_socket;
}

void ApiConnection::OnDisconnected() {
    m_closing = true;
    m_valuesTimer.stop();
    m_answers.clear();
    m_notifications.clear();
    m_answerBytes = m_notificationBytes = 0;
    emit Gone(this);
}

qint64 ApiConnection::Queued() const {
    return m_answerBytes + m_notificationBytes + m_pendingValues.size() + m_socket->BytesToWrite();
}

void ApiConnection::SendAnswer(const QByteArray& message) {
    if (m_closing)
        return;
    m_answers.push_back(message);
    m_answerBytes += message.size();
    // The new answer is counted before Flush can move it on: 2048 waiting are accepted, one more
    // ends the connection.
    if (static_cast<int>(m_answers.size()) > kMaxAnswers || m_answerBytes > kMaxAnswerBytes) {
        qCWarning(lcApi) << m_name << "does not read its answers; closing it";
        m_closing = true;
        m_answers.clear();
        m_notifications.clear();
        m_answerBytes = m_notificationBytes = 0;
        m_socket->Abort();
        return;
    }
    Flush();
}

void ApiConnection::Notify(const QString& topic, const QByteArray& message) {
    if (m_closing || !m_authenticated || !m_topics.contains(topic))
        return;
    if (topic == u"values") {
        const double now = m_clock.SteadySeconds();
        const double interval = 1.0 / m_maxRate;
        // At a rate of 4 the interval is 0.25 s; a message 0.125 s after the last one waits, with
        // the timer set to 125 ms.
        if (now - m_lastValuesAt < interval) {
            // Too soon: keep the newest and send it when its turn comes.
            const bool waiting = !m_pendingValues.isEmpty();
            m_pendingValues = message;
            // A running timer is left alone. Restarting it for each newer message would let a fast
            // stream postpone sending indefinitely.
            if (!waiting) {
                const double left = interval - (now - m_lastValuesAt);
                m_valuesTimer.start(std::max(1, static_cast<int>(std::ceil(left * 1000))));
            }
            return;
        }
        // Its turn: it supersedes any older one still waiting.
        m_lastValuesAt = now;
        m_pendingValues.clear();
        m_valuesTimer.stop();
    }
    if (static_cast<int>(m_notifications.size()) >= kMaxNotifications) {
        m_notificationBytes -= m_notifications.front().size();
        m_notifications.pop_front();
        ++m_dropped;
    }
    m_notifications.push_back(message);
    m_notificationBytes += message.size();
    Flush();
}

void ApiConnection::SendPendingValues() {
    if (m_pendingValues.isEmpty())
        return;
    QByteArray message;
    message.swap(m_pendingValues);
    // Makes the interval test in Notify pass even if the timer fired slightly early; otherwise the
    // message would go back to waiting. Notify then stores the real time.
    m_lastValuesAt = -1e300;  // its turn has come
    Notify(QStringLiteral("values"), message);
}

void ApiConnection::CloseWith(const QByteArray& lastMessage, const QString& reason) {
    if (m_closing)
        return;
    m_closing = true;
    m_answers.clear();
    m_notifications.clear();
    m_answerBytes = m_notificationBytes = 0;
    // Goes straight to the socket, because Flush sends nothing once m_closing is set. It must
    // precede Close to go out ahead of the closing.
    m_socket->SendText(lastMessage);
    m_socket->Close(ApiWebSocket::kClosePolicyViolated, reason);
}

bool ApiConnection::TakeRequestToken(double cost) {
    const double now = m_clock.SteadySeconds();
    // Refills for the time passed, capped at kBurst: an empty bucket holds 50 after 0.1 s and is
    // full after 1 s. A refused request takes nothing out, and a cost above kBurst can never pass.
    m_bucket = std::min(kBurst, m_bucket + (now - m_bucketAt) * kRate);
    m_bucketAt = now;
    if (m_bucket < cost)
        return false;
    m_bucket -= cost;
    return true;
}

// Topics add up over calls, but the latest maxRate replaces the earlier one.
void ApiConnection::Subscribe(const QSet<QString>& topics, double maxRate) {
    m_topics.unite(topics);
    m_maxRate = maxRate;
}

void ApiConnection::Unsubscribe(const QSet<QString>& topics) {
    if (topics.isEmpty())
        m_topics.clear();
    else
        m_topics.subtract(topics);
    // Without this, values from before could still go out if the client subscribed again before
    // the timer fired.
    if (!m_topics.contains(QStringLiteral("values"))) {
        m_pendingValues.clear();
        m_valuesTimer.stop();
    }
}

void ApiConnection::Flush() {
    // The socket buffers without a bound: hand it only a little at a time and
    // keep the rest where the bounds hold. Answers go first.
    while (!m_closing && m_socket->GetState() == ApiWebSocket::State::Open &&
           m_socket->BytesToWrite() < kSocketHighWater) {
        QByteArray message;
        if (!m_answers.empty()) {
            message.swap(m_answers.front());
            m_answers.pop_front();
            m_answerBytes -= message.size();
        } else if (!m_notifications.empty()) {
            message.swap(m_notifications.front());
            m_notifications.pop_front();
            m_notificationBytes -= message.size();
        } else {
            break;
        }
        m_socket->SendText(message);
    }
}

bool ApiConnection::IsOpen() const {
    return !m_closing && m_socket->GetState() == ApiWebSocket::State::Open;
}
