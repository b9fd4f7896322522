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
    // Removes the file only while it still holds this token: a later
    // instance's file is not ours to remove.
    static void RemoveIfOurs(const QString& path, const QByteArrayView token);
    // Compares without leaking through its time how much of the token matched.
    static bool Matches(QByteArrayView expected, QByteArrayView given);

    // The proofs of the challenge, so that neither side sends the token
    // itself: the server's proves to the client that it knows the token
    // before the client gives anything away, the client's then proves the
    // same to the server. Both are bound to the port the server listens on
    // and to both nonces, so an answer relayed from another port or another
    // connection is worth nothing. HMAC-SHA256, 64 hex digits.
    enum class Side { Server, Client };
    static QByteArray Proof(QByteArrayView token, Side side, quint16 port,
                            QByteArrayView clientNonce, QByteArrayView serverNonce);
};
