/*
 * Keeps login sessions in memory, keyed by a hash of the id that create() hands out, so the table
 * never holds an id a browser could present. Each successful find() moves the session's last-seen
 * time on, which is what keeps it alive. Nothing runs by itself: expired entries go when find()
 * meets them, when sweep() is called or when create() finds the table full.
 */
#include "hub/SessionStore.h"

#include <sodium.h>

namespace {
QByteArray Random(int bytes) {
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), size_t(raw.size()));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}
}  // namespace

SessionStore::SessionStore(Clock clock, qint64 idleMs, qint64 maxAgeMs, int maxSessions)
    : clock_(std::move(clock)), idleMs_(idleMs), maxAgeMs_(maxAgeMs), maxSessions_(maxSessions) {
    UserStore::SodiumReady();
}

QByteArray SessionStore::Key(const QByteArray& id) {
    unsigned char out[32];
    crypto_generichash(out, sizeof(out), reinterpret_cast<const unsigned char*>(id.constData()),
                       size_t(id.size()), nullptr, 0);
    return QByteArray(reinterpret_cast<const char*>(out), sizeof(out));
}

// An empty secret matches nothing, not even another empty one. The sizes must agree first, since
// sodium_memcmp reads the same number of bytes from both.
bool SessionStore::SameSecret(const QByteArray& a, const QByteArray& b) {
    return !a.isEmpty() && a.size() == b.size() &&
           sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// Both limits are inclusive: with idleMs_ 1000, a session last seen at 5000 still lives at 6000
// and is over at 6001. Use never moves createdMs, so maxAgeMs_ ends a busy session too.
bool SessionStore::expired(const Session& s, qint64 now) const {
    return now - s.lastSeenMs > idleMs_ || now - s.createdMs > maxAgeMs_;
}

QByteArray SessionStore::create(const QString& user, UserStore::Role role) {
    const qint64 now = clock_();
    if (sessions_.size() >= maxSessions_) {
        sweep();
    }
    if (sessions_.size() >= maxSessions_) {
        // The one least recently used makes room.
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->lastSeenMs < oldest->lastSeenMs) {
                oldest = it;
            }
        }
        sessions_.erase(oldest);
    }
    const QByteArray id = Random(32);
    sessions_.insert(Key(id), {user, role, Random(32), now, now});
    return id;
}

std::optional<SessionStore::Session> SessionStore::find(const QByteArray& id) {
    // An id from create() has 43 characters, so anything over 128 is not ours and is not worth
    // hashing.
    if (id.isEmpty() || id.size() > 128) {
        return std::nullopt;
    }
    const auto it = sessions_.find(Key(id));
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    const qint64 now = clock_();
    if (expired(*it, now)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->lastSeenMs = now;
    return *it;
}

void SessionStore::remove(const QByteArray& id) {
    sessions_.remove(Key(id));
}

void SessionStore::removeUser(const QString& user) {
    sessions_.removeIf([&](const auto& it) { return it.value().user == user; });
}

void SessionStore::sweep() {
    const qint64 now = clock_();
    sessions_.removeIf([&](const auto& it) { return expired(it.value(), now); });
}
