/*
 * Accepts TCP connections, takes each through a TLS handshake and then gives it to an
 * HttpConnection with the shared handler. Each accepted socket is counted in total and by peer
 * address until it is destroyed, so handshakes in progress use up the limits too. setup must
 * succeed before connections arrive, because every new socket copies the TLS configuration it
 * stores.
 */
#include "hub/HttpServer.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

HttpServer::HttpServer(Options options, HttpConnection::Handler handler, QObject* parent)
    : QTcpServer(parent), options_(options), handler_(std::move(handler)) {}

// tls_ is assigned only at the end, so a failed call leaves the earlier configuration in place.
bool HttpServer::setup(const QString& certFile, const QString& keyFile, QString* error) {
    QFile cert(certFile);
    QFile key(keyFile);
    if (!cert.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the certificate %1: %2").arg(certFile, cert.errorString());
        return false;
    }
    if (!key.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key %1: %2").arg(keyFile, key.errorString());
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(cert.readAll(), QSsl::Pem);
    const QByteArray keyText = key.readAll();
    // The key's algorithm has to be named when it is parsed: EC is tried first, and a null result
    // leads to a second attempt as RSA.
    QSslKey privateKey(keyText, QSsl::Ec, QSsl::Pem);
    if (privateKey.isNull()) {
        privateKey = QSslKey(keyText, QSsl::Rsa, QSsl::Pem);
    }
    if (chain.isEmpty() || privateKey.isNull()) {
        *error = QStringLiteral("%1 holds no PEM certificate or %2 no PEM key (RSA or EC)")
                     .arg(certFile, keyFile);
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(privateKey);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    // Clients are not asked for a certificate, so TLS alone does not tell who they are.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls_ = config;
    return true;
}

bool HttpServer::listenOn(const QString& text, QString* error) {
    // The last colon is the separator, since an IPv6 address has colons of its own: "[::]:8443"
    // gives port 8443 and host "[::]", whose brackets are then removed. Without a colon ok stays
    // false and the text is refused. Port 0 passes, and the system then picks a free port.
    const qsizetype colon = text.lastIndexOf(u':');
    bool ok = false;
    const int port = colon >= 0 ? text.mid(colon + 1).toInt(&ok) : 0;
    QString host = colon >= 0 ? text.left(colon) : QString();
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
    }
    QHostAddress address = host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(host);
    if (!ok || port < 0 || port > 65535 || address.isNull()) {
        *error = QStringLiteral("--listen wants ADDRESS:PORT (for example 0.0.0.0:8443), not %1")
                     .arg(text);
        return false;
    }
    if (!listen(address, quint16(port))) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(text, errorString());
        return false;
    }
    return true;
}

QString HttpServer::PeerOf(qintptr descriptor) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return {};
    }
    QHostAddress address(reinterpret_cast<sockaddr*>(&storage));
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString() : address.toString();
}

void HttpServer::incomingConnection(qintptr descriptor) {
    const QString peer = PeerOf(descriptor);
    // Refused on the bare descriptor, before a socket object or any TLS work is spent on it.
    // value() reads the count without adding an entry for a new address.
    if (peer.isEmpty() || total_ >= options_.maxConnections ||
        perPeer_.value(peer) >= options_.maxPerPeer) {
        ::close(int(descriptor));
        return;
    }
    auto* socket = new QSslSocket(this);
    socket->setSslConfiguration(tls_);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // Counted until the socket is gone: a failed handshake, or the end of its connection.
    ++total_;
    ++perPeer_[peer];
    connect(socket, &QObject::destroyed, this, [this, peer] {
        --total_;
        // The entry goes at zero, or the table would keep every address that ever connected.
        if (--perPeer_[peer] <= 0) {
            perPeer_.remove(peer);
        }
    });
    // A child of the socket, so it cannot outlive it or fire on a deleted one.
    auto* handshake = new QTimer(socket);
    handshake->setSingleShot(true);
    connect(handshake, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    // Ends a socket that fails before it is encrypted. It may run more than once, for an error and
    // then the disconnect, which is harmless because repeated deleteLater calls delete once.
    auto fail = [socket, handshake] {
        if (handshake->isActive() || !socket->isEncrypted()) {
            handshake->stop();
            socket->deleteLater();
        }
    };
    connect(socket, &QAbstractSocket::errorOccurred, socket, fail);
    connect(socket, &QAbstractSocket::disconnected, socket, fail);
    connect(socket, &QSslSocket::encrypted, this, [this, socket, handshake] {
        handshake->stop();
        // From here the connection owns the socket and its end.
        QObject::disconnect(socket, &QAbstractSocket::errorOccurred, socket, nullptr);
        QObject::disconnect(socket, &QAbstractSocket::disconnected, socket, nullptr);
        new HttpConnection(socket, options_.limits, handler_, this);
    });
    handshake->start(options_.handshakeTimeoutMs);
    socket->startServerEncryption();
}
