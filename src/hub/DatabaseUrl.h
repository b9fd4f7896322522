#pragma once

#include <QString>

// Where the hub keeps its history: a SQLite file (the default), or a
// PostgreSQL database named as postgresql://[user[:password]@][host][:port]/db, with
// libpq's ?host=/socket/dir and ?user=name for a server on a Unix socket.
struct DatabaseUrl {
    enum class Kind { Invalid, Sqlite, Postgres };
    Kind kind = Kind::Invalid;
    QString file;  // SQLite
    QString host;  // a name, an address or a socket folder
    int port = 0;
    QString user;
    QString password;
    QString database;

    static DatabaseUrl Parse(const QString& text, QString* error);
    QString describe() const;  // without the password
};
