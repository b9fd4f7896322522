#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include <functional>

// How often a wrong password may be tried: per client address and per user
// name, a few failures in a window; beyond that every login from there, or
// for that name, waits until the oldest failure leaves the window, whatever
// the password.
class LoginLimiter {
public:
    using Clock = std::function<qint64()>;
    static constexpr int kPerPeer = 5;
    static constexpr int kPerUser = 10;
    static constexpr qint64 kWindowMs = 15 * 60 * 1000;
    static constexpr int kMaxKeys = 10000;

    explicit LoginLimiter(Clock clock) : clock_(std::move(clock)) {}

    // 0: may try now; otherwise the milliseconds to wait.
    qint64 retryAfterMs(const QString& peer, const QString& user);
    void failed(const QString& peer, const QString& user);
    // A good login clears its address; the name's count stays, so a guesser
    // with many addresses is not let off by the user's own login.
    void succeeded(const QString& peer);

private:
    qint64 waitFor(QHash<QString, QVector<qint64>>& map, const QString& key, int limit, qint64 now);
    void note(QHash<QString, QVector<qint64>>& map, const QString& key, int limit, qint64 now);

    Clock clock_;
    QHash<QString, QVector<qint64>> peers_;
    QHash<QString, QVector<qint64>> users_;
};
