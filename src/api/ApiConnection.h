#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <deque>

#include "settings/IClock.h"

class ApiWebSocket;

// One client of the automation interface: its socket, whether it has
// authenticated, what it subscribed to, and what waits to be sent to it.
// Whatever the client does, what it holds here stays bounded: answers wait in
// a queue it must read (or it is closed), notifications in a ring that drops
// the oldest.
class ApiConnection : public QObject {
    Q_OBJECT

public:
    // Bounds of what one client may hold; see Queued().
    static constexpr qint64 kSocketHighWater = 64 * 1024;  // bytes handed to the socket
    static constexpr int kMaxNotifications = 256;          // waiting notifications
    // Waiting answers: room for a whole burst of requests (kBurst) answered at once.
    static constexpr int kMaxAnswers = 2048;
    static constexpr qint64 kMaxAnswerBytes = 2 * 1024 * 1024;
    // Request rate: a bucket of kBurst requests refilled at kRate per second.
    static constexpr double kRate = 500;
    static constexpr double kBurst = 500;

    // peer: who is at the other end (ApiPeer), for the limits per peer.
    ApiConnection(ApiWebSocket* socket, QString name, QString peer, const IClock& clock,
                  QObject* parent = nullptr);
    ~ApiConnection() override;

    const QString& Name() const { return m_name; }
    const QString& Peer() const { return m_peer; }
    ApiWebSocket* Socket() const { return m_socket; }
    bool IsAuthenticated() const { return m_authenticated; }
    // Neither closing nor closed: what it asked for may still be carried out.
    bool IsOpen() const;
    void SetAuthenticated() { m_authenticated = true; }
    // The nonces of this connection's challenge (empty: none asked for).
    void SetChallenge(const QByteArray& clientNonce, const QByteArray& serverNonce) {
        m_clientNonce = clientNonce;
        m_serverNonce = serverNonce;
    }
    const QByteArray& ClientNonce() const { return m_clientNonce; }
    const QByteArray& ServerNonce() const { return m_serverNonce; }

    // An answer to a request: never dropped. A client that lets too many pile
    // up is closed.
    void SendAnswer(const QByteArray& message);
    // A notification on a topic it subscribed to (else ignored). Values are
    // thinned to the subscription's rate for each board (source tells the
    // boards apart); the newest one of each waits for its turn.
    void Notify(const QString& topic, const QByteArray& message, quintptr source = 0);
    // Answers once more and closes: after a refused authentication, say.
    void CloseWith(const QByteArray& lastMessage, const QString& reason);

    // Whether a request of this cost (RequestCost) may go on now (the rate limit).
    bool TakeRequestToken(double cost = 1);

    void Subscribe(const QSet<QString>& topics, double maxRate);
    void Unsubscribe(const QSet<QString>& topics);  // empty: all
    QSet<QString> Topics() const { return m_topics; }
    double MaxRate() const { return m_maxRate; }

    quint64 DroppedNotifications() const { return m_dropped; }
    int QueuedNotifications() const { return static_cast<int>(m_notifications.size()); }
    // Bytes this client holds in the program: our queues and the socket's buffer.
    qint64 Queued() const;

signals:
    void TextReceived(ApiConnection* connection, const QString& text);
    void Gone(ApiConnection* connection);

private:
    void Flush();
    void SendPendingValues();
    void ScheduleValues();
    // Seconds until the turn of the values of one board.
    double ValuesWait(double lastAt, double now) const;
    void OnDisconnected();

    ApiWebSocket* m_socket;
    QString m_name;
    QString m_peer;
    const IClock& m_clock;
    bool m_authenticated = false;
    QByteArray m_clientNonce;
    QByteArray m_serverNonce;
    bool m_closing = false;

    std::deque<QByteArray> m_answers;
    qint64 m_answerBytes = 0;
    std::deque<QByteArray> m_notifications;
    qint64 m_notificationBytes = 0;
    quint64 m_dropped = 0;

    QSet<QString> m_topics;
    double m_maxRate = 100;
    struct ValuesTurn {
        double lastAt = -1e300;
        QByteArray pending;  // the newest values, waiting for the rate
    };
    QHash<quintptr, ValuesTurn> m_values;  // by board
    QTimer m_valuesTimer;

    double m_bucket = kBurst;
    double m_bucketAt = 0;
};
