#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <deque>

// What a remote request must pass before the automation interface's
// dispatcher sees it. The broker has authenticated the sender and its ACL
// lets a user publish only under cmd/<own name>, so the user is the topic's
// last level; here the node decides. Only its operators are heard (viewers
// are everyone else), a request must say when it was sent and be no older
// than kMaxAgeMs (nor further ahead) by this node's clock, it is answered
// only on the sender's own reply topic, and each operator has a bounded rate,
// a bounded number of requests waiting for their answer and a memory of the
// ids seen lately (a QoS 1 message may come twice). All off from an operator
// always passes.
class LabRequestGuard {
public:
    static constexpr qint64 kMaxAgeMs = 10'000;
    static constexpr double kRate = 10;   // requests a second per operator...
    static constexpr double kBurst = 20;  // ...after a burst of this many
    static constexpr int kMaxPending = 16;
    static constexpr int kRememberedIds = 256;
    static constexpr qsizetype kMaxBytes = 64 * 1024;
    // Error codes of the lab network's own, beside the automation interface's.
    static constexpr int kNotAllowed = -32020;  // not an operator, or refused at this node
    static constexpr int kExpired = -32021;     // too old, or from the future

    struct Check {
        bool allowed = false;
        bool answerable = false;  // the response topic is the sender's own
        QJsonValue id = QJsonValue::Null;
        QString method;
        QByteArray request;  // without "sent", with the topic's board
        int code = 0;        // the JSON-RPC error code of a refusal
        QString reason;      // one word for scripts ("viewer", "expired", ...)
        QString why;         // for people
    };

    // node: this node's name (its reply topics are pulsaverde/v1/<node>/reply/<user>/...).
    LabRequestGuard(QString node, QStringList operators);

    void SetRefused(bool refused) { m_refused = refused; }
    bool Refused() const { return m_refused; }
    const QStringList& Operators() const { return m_operators; }

    // One request from user for board; the clocks are the node's (wall time
    // for "sent", steady time for the rate and the ids).
    Check Judge(const QString& user, const QString& board, const QByteArray& payload,
                const QByteArray& responseTopic, bool hasExpiry, quint32 expirySeconds,
                qint64 nowUtcMs, qint64 nowSteadyNs);
    // A request Judge allowed is waiting for its answer, then has it.
    void Started(const QString& user);
    void Finished(const QString& user);
    int Pending(const QString& user) const;

    // The methods that act on the program rather than one board, and those
    // of a WebSocket client's own: not over the lab network.
    static bool IsRemoteMethod(const QString& method);

private:
    struct Peer {
        double bucket = kBurst;
        qint64 bucketAtNs = 0;
        int pending = 0;
        std::deque<std::pair<QString, qint64>> ids;  // id text, when seen
    };

    QString m_node;
    QStringList m_operators;
    bool m_refused = false;
    QHash<QString, Peer> m_peers;  // operators only: bounded by the list
};
