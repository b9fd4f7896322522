#include "api/ApiConnection.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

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
    qint64 pending = 0;
    for (const ValuesTurn& turn : m_values)
        pending += turn.pending.size();
    return m_answerBytes + m_notificationBytes + pending + m_socket->BytesToWrite();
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

void ApiConnection::Notify(const QString& topic, const QByteArray& message, quintptr source) {
    if (m_closing || !m_authenticated || !m_topics.contains(topic))
        return;
    if (topic == u"values") {
        // Boards come and go: the turns of those with nothing waiting may be forgotten.
        constexpr qsizetype kTurnsKept = 64;
        if (m_values.size() > kTurnsKept && !m_values.contains(source))
            m_values.removeIf([](const auto& turn) { return turn.value().pending.isEmpty(); });
        ValuesTurn& turn = m_values[source];
        const double now = m_clock.SteadySeconds();
        if (ValuesWait(turn.lastAt, now) > 0) {
            // Too soon: keep the newest and send it when its turn comes.
            turn.pending = message;
            ScheduleValues();
            return;
        }
        // Its turn: it supersedes any older one still waiting.
        turn.lastAt = now;
        if (!turn.pending.isEmpty()) {
            turn.pending.clear();
            ScheduleValues();
        }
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

double ApiConnection::ValuesWait(double lastAt, double now) const {
    return 1.0 / m_maxRate - (now - lastAt);
}

void ApiConnection::ScheduleValues() {
    const double now = m_clock.SteadySeconds();
    std::optional<double> soonest;
    for (const ValuesTurn& turn : std::as_const(m_values)) {
        if (!turn.pending.isEmpty())
            soonest = std::min(soonest.value_or(1e300), ValuesWait(turn.lastAt, now));
    }
    if (!soonest) {
        m_valuesTimer.stop();
        return;
    }
    m_valuesTimer.start(std::max(1, static_cast<int>(std::ceil(*soonest * 1000))));
}

void ApiConnection::SendPendingValues() {
    // The turn the timer was set for has come, whatever the clock says, and
    // with it those of every board due as soon.
    const double now = m_clock.SteadySeconds();
    std::optional<double> soonest;
    for (const ValuesTurn& turn : std::as_const(m_values)) {
        if (!turn.pending.isEmpty())
            soonest = std::min(soonest.value_or(1e300), ValuesWait(turn.lastAt, now));
    }
    if (!soonest)
        return;
    QList<std::pair<quintptr, QByteArray>> due;
    for (auto it = m_values.begin(); it != m_values.end(); ++it) {
        if (!it->pending.isEmpty() && ValuesWait(it->lastAt, now) <= *soonest + 0.001) {
            due.append({it.key(), std::exchange(it->pending, {})});
            it->lastAt = -1e300;  // its turn has come
        }
    }
    for (const auto& [source, message] : due)
        Notify(QStringLiteral("values"), message, source);
    ScheduleValues();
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
    if (!m_topics.contains(QStringLiteral("values"))) {
        m_values.clear();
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
