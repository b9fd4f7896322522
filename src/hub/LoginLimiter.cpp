/*
 * Keeps the times of recent failed logins, oldest first, per address and per user name, and
 * derives the wait from the oldest. retryAfterMs is asked before a login is tried; failed or
 * succeeded then records how it went.
 */
#include "hub/LoginLimiter.h"

qint64 LoginLimiter::waitFor(QHash<QString, QVector<qint64>>& map, const QString& key, int limit,
                             qint64 now) {
    auto it = map.find(key);
    if (it == map.end()) {
        return 0;
    }
    it->removeIf([&](qint64 t) { return now - t >= kWindowMs; });
    if (it->isEmpty()) {
        map.erase(it);
        return 0;
    }
    // With limit 5, five failures and the oldest 600000 ms ago, the wait is 900000 - 600000 =
    // 300000 ms.
    return it->size() >= limit ? it->first() + kWindowMs - now : 0;
}

void LoginLimiter::note(QHash<QString, QVector<qint64>>& map, const QString& key, int limit,
                        qint64 now) {
    // Stored lists are never empty, as waitFor erases those it empties, so last() below is valid.
    if (map.size() >= kMaxKeys && !map.contains(key)) {
        // Forget the keys whose failures are all out of the window, then any one.
        map.removeIf([&](const auto& e) { return now - e.value().last() >= kWindowMs; });
        if (map.size() >= kMaxKeys) {
            map.erase(map.begin());
        }
    }
    QVector<qint64>& times = map[key];
    times.append(now);
    if (times.size() > limit) {
        times.remove(0, times.size() - limit);
    }
}

qint64 LoginLimiter::retryAfterMs(const QString& peer, const QString& user) {
    const qint64 now = clock_();
    return std::max(waitFor(peers_, peer, kPerPeer, now), waitFor(users_, user, kPerUser, now));
}

void LoginLimiter::failed(const QString& peer, const QString& user) {
    const qint64 now = clock_();
    note(peers_, peer, kPerPeer, now);
    note(users_, user.left(64), kPerUser, now);
}

void LoginLimiter::succeeded(const QString& peer) {
    peers_.remove(peer);
}
