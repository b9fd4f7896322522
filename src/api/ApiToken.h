#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The secret a client must present first. Only the user who runs the program
// can read the file it is written to.
class ApiToken {
public:
    // 256 random bits from the system's generator, as 64 hex digits.
    static QByteArray Generate();
    // <runtime dir>/pulsaverde/api-token
    static QString DefaultPath();
    // Creates the file with mode 0600 from the start (never wider, not even
    // for a moment) and its folder with 0700.
    static bool Write(const QString& path, const QByteArray& token, QString* error);
    // Compares without leaking through its time how much of the token matched.
    static bool Matches(QByteArrayView expected, QByteArrayView given);
};
