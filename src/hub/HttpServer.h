#pragma once

#include <QHash>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>

#include "hub/HttpConnection.h"

// The hub's web server: HTTPS only, on one address. Connections are bounded
// in all and per client address from the moment they are accepted, before
// the TLS handshake is paid for; a handshake has a few seconds.
class HttpServer : public QTcpServer {
    Q_OBJECT
public:
    struct Options {
        int maxConnections = 512;
        int maxPerPeer = 32;
        int handshakeTimeoutMs = 5000;
        HttpConnection::Limits limits;
    };

    HttpServer(Options options, HttpConnection::Handler handler, QObject* parent = nullptr);

    // Reads the certificate chain and key (PEM).
    bool setup(const QString& certFile, const QString& keyFile, QString* error);
    // "127.0.0.1:8443", "[::]:8443", "0.0.0.0:8443", ":8443" (every address).
    bool listenOn(const QString& address, QString* error);
    int connections() const { return total_; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    static QString PeerOf(qintptr descriptor);

    Options options_;
    HttpConnection::Handler handler_;
    QSslConfiguration tls_;
    QHash<QString, int> perPeer_;
    int total_ = 0;
};
