/*
 * Splits the configured database address into the fields needed to open it, and names it for
 * people without giving the password. Callers look at kind: it is Invalid whenever *error was set.
 */
#include "hub/DatabaseUrl.h"

#include <QUrl>
#include <QUrlQuery>

DatabaseUrl DatabaseUrl::Parse(const QString& text, QString* error) {
    DatabaseUrl db;
    // Without a postgres scheme the whole text is a file name, with or without "sqlite:" before
    // it.
    if (!text.startsWith(QLatin1String("postgresql://")) &&
        !text.startsWith(QLatin1String("postgres://"))) {
        const QString file =
            text.startsWith(QLatin1String("sqlite:")) ? text.mid(int(sizeof("sqlite:") - 1)) : text;
        if (file.isEmpty()) {
            *error = QStringLiteral("no database file given");
            return db;
        }
        db.kind = Kind::Sqlite;
        db.file = file;
        return db;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        *error = QStringLiteral("not a database address: %1").arg(url.errorString());
        return db;
    }
    db.kind = Kind::Postgres;
    db.host = url.host();
    // 0 when the address names no port.
    db.port = url.port(0);
    db.user = url.userName();
    db.password = url.password();
    // The path begins with a slash: "/lab" gives "lab".
    db.database = url.path().mid(1);
    const QUrlQuery query(url);
    // libpq's own spelling for a socket folder and the account.
    if (query.hasQueryItem(QStringLiteral("host"))) {
        db.host = query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
    }
    if (query.hasQueryItem(QStringLiteral("user"))) {
        db.user = query.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded);
    }
    if (query.hasQueryItem(QStringLiteral("password"))) {
        db.password = query.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
    }
    // "/lab/x" is refused, as it leaves "lab/x".
    if (db.database.isEmpty() || db.database.contains(QLatin1Char('/'))) {
        *error = QStringLiteral("the database address names no database");
        db.kind = Kind::Invalid;
    }
    return db;
}

QString DatabaseUrl::describe() const {
    if (kind == Kind::Sqlite) {
        return QStringLiteral("SQLite %1").arg(file);
    }
    return QStringLiteral("PostgreSQL %1 on %2")
        .arg(database, host.isEmpty() ? QStringLiteral("localhost") : host);
}
