/*
 * Makes the interface's token, keeps it in a file for the user's own programs, and checks what
 * clients present. The server calls Generate and then Write at its start, Matches and Proof for
 * each client that authenticates, and RemoveIfOurs when it stops. The class keeps no state, so the
 * caller holds the token between these calls.
 */
#include "api/ApiToken.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <array>

QByteArray ApiToken::Generate() {
    std::array<quint32, 8> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.data()),
                      static_cast<qsizetype>(words.size() * sizeof(quint32)))
        .toHex();
}

QString ApiToken::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/pulsaverde/api-token");
}

bool ApiToken::Write(const QString& path, const QByteArray& token, QString* error) {
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds for a folder that exists, and the permissions are then narrowed on that
    // one too.
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        *error = QStringLiteral(
                     "Cannot create the folder %1 for the interface's token: check "
                     "that the runtime folder is writable")
                     .arg(folder);
        return false;
    }
    // A file left by an earlier run may have other permissions: start afresh,
    // and NewOnly refuses a file (or link) that appears in between.
    QFile::remove(path);
    QFile file(path);
    // The flush brings out a write error, such as a full disk, while it can still be reported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(token) != token.size() || !file.flush()) {
        *error = QStringLiteral(
                     "Cannot write the interface's token to %1 (%2): check the "
                     "runtime folder")
                     .arg(path, file.errorString());
        file.close();
        // A partly written token must not stay behind for clients to read.
        QFile::remove(path);
        return false;
    }
    return true;
}

bool ApiToken::Matches(QByteArrayView expected, QByteArrayView given) {
    // Every byte of the expected token is looked at whatever the given one is.
    unsigned difference = expected.size() == given.size() ? 0u : 1u;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // A shorter given text is filled up with zeros, so the loop does not read past its end.
        // The size check has already marked it as different.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned>(static_cast<unsigned char>(expected[i]) ^ g);
    }
    // Without this an empty token would match an empty answer.
    return difference == 0 && !expected.isEmpty();
}

void ApiToken::RemoveIfOurs(const QString& path, const QByteArrayView token) {
    QFile file(path);
    if (token.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    // One byte more than the token is read: a file of 65 bytes that begins with our 64 digits then
    // differs in size and is kept.
    const QByteArray held = file.read(token.size() + 1);
    file.close();
    if (Matches(token, held))
        QFile::remove(path);
}

QByteArray ApiToken::Proof(QByteArrayView token, Side side, quint16 port,
                           QByteArrayView clientNonce, QByteArrayView serverNonce) {
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, token.toByteArray());
    // The label differs by side, so a client cannot send the server's own proof back as its
    // answer.
    mac.addData(side == Side::Server ? "pulsaverde server\n" : "pulsaverde client\n");
    mac.addData(QByteArray::number(port) + '\n');
    mac.addData(clientNonce.toByteArray() + '\n');
    mac.addData(serverNonce.toByteArray());
    return mac.result().toHex();
}
