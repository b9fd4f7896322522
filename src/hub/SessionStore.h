#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

#include "hub/UserStore.h"

// Who is logged in: a random session id in the browser's cookie (kept here
// only as its hash), with the CSRF token every change must carry. A session
// ends after a while without use, after its longest life, or at logout.
class SessionStore {
public:
    struct Session {
        QString user;
        UserStore::Role role = UserStore::Role::Viewer;
        QByteArray csrf;
        qint64 createdMs = 0;
        qint64 lastSeenMs = 0;
    };
    using Clock = std::function<qint64()>;

    SessionStore(Clock clock, qint64 idleMs, qint64 maxAgeMs, int maxSessions = 10000);

    // The new session's id (for the cookie) and its record.
    QByteArray create(const QString& user, UserStore::Role role);
    // The session of a cookie's id, seen now; none when unknown or expired.
    std::optional<Session> find(const QByteArray& id);
    void remove(const QByteArray& id);
    void removeUser(const QString& user);
    // Drops what has expired.
    void sweep();
    int size() const { return int(sessions_.size()); }

    static bool SameSecret(const QByteArray& a, const QByteArray& b);

private:
    static QByteArray Key(const QByteArray& id);
    bool expired(const Session& s, qint64 now) const;

    Clock clock_;
    qint64 idleMs_;
    qint64 maxAgeMs_;
    int maxSessions_;
    QHash<QByteArray, Session> sessions_;
};
