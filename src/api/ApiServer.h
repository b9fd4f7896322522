#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "ApiClock.h"

class ApiConnection;
class ApiDispatcher;
class ICommandGate;
class IInstrument;
class IReplyGate;
class QWebSocketCorsAuthenticator;
class QTcpServer;
class QWebSocketServer;

// The automation interface: JSON-RPC 2.0 over WebSocket on this machine's
// loopback addresses only. A client must present the token from the token
// file first; browsers' pages from other origins are turned away.
class ApiServer : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 7464;
    static constexpr int kMaxClients = 16;

    ApiServer(IInstrument& instrument, ICommandGate& gate, ApiClock clock = {},
              QObject* parent = nullptr);
    ~ApiServer() override;

    // Listens on 127.0.0.1 and ::1 (port 0: a free one, the same for both) and
    // writes the token file. Nothing else is ever listened on.
    bool Start(quint16 port, QString* error);
    void Stop();

    quint16 Port() const { return m_port; }
    QList<QHostAddress> ListeningAddresses() const;
    QString TokenPath() const { return m_tokenPath; }
    void SetTokenPath(const QString& path) { m_tokenPath = path; }  // before Start
    void SetAuthenticationTimeout(int ms) { m_authTimeoutMs = ms; }
    QList<ApiConnection*> Connections() const { return m_connections; }
    // Streams and regulation selections then answer with the board's answer.
    void SetReplyGate(IReplyGate* gate);

    static bool IsAllowedOrigin(const QString& origin);

signals:
    void ClientCountChanged(int count);

private:
    void OnNewConnection();
    void OnText(ApiConnection* connection, const QString& text);
    void OnGone(ApiConnection* connection);
    void Broadcast(const QString& topic, const std::function<QByteArray()>& make);

    IInstrument& m_instrument;
    ApiClock m_clock;
    std::unique_ptr<ApiDispatcher> m_dispatcher;
    QList<QTcpServer*> m_listeners;
    QWebSocketServer* m_webSockets = nullptr;  // handshakes only; it listens on nothing
    QList<ApiConnection*> m_connections;
    QByteArray m_token;
    QString m_tokenPath;
    quint16 m_port = 0;
    int m_authTimeoutMs = 10000;
    quint64 m_nextClient = 1;
};
