#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "api/ApiDispatcher.h"
#include "settings/IClock.h"

class ApiConnection;
class ApiWebSocket;
class IApiBoard;
class IApiRack;
class QTcpServer;

// The automation interface: JSON-RPC 2.0 over WebSocket on this machine's
// loopback addresses only. A client must prove that it knows the token from
// the token file first; browsers' pages from other origins are turned away.
// Connections that have not proved it yet live apart, few and briefly, and
// never take the place of a client that has.
class ApiServer : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 7464;
    static constexpr int kMaxClients = 16;  // authenticated ones
    // Connections in their WebSocket handshake, from every peer and from one (ApiPeer).
    static constexpr int kMaxHandshakes = 64;
    static constexpr int kMaxHandshakesPerPeer = 16;
    // Open connections that have not authenticated yet, from every peer and
    // from one page or program of one peer.
    static constexpr int kMaxUnauthenticated = 32;
    static constexpr int kMaxUnauthenticatedPerPeer = 8;
    // Descriptors left for the board, the session record and the log: no
    // connection is taken when fewer would be free.
    static constexpr int kReservedDescriptors = 64;

    // The interface over the rack's boards, each through its own gate. The
    // clock stamps notifications and paces the request rate limit; it must
    // outlive the server. None: the steady clock.
    explicit ApiServer(IApiRack& rack, const IClock* clock = nullptr, QObject* parent = nullptr);
    ~ApiServer() override;

    // Listens on 127.0.0.1 and ::1 (port 0: a free one, the same for both),
    // then writes the token file. Nothing else is ever listened on, and no
    // interface starts while another program holds the port on either
    // address (it could take the clients meant for us).
    bool Start(quint16 port, QString* error);
    void Stop();

    quint16 Port() const { return m_port; }
    QList<QHostAddress> ListeningAddresses() const;
    QString TokenPath() const { return m_tokenPath; }
    void SetTokenPath(const QString& path) { m_tokenPath = path; }  // before Start
    void SetAuthenticationTimeout(int ms) { m_authTimeoutMs = ms; }
    void SetHandshakeTimeout(int ms) { m_handshakeTimeoutMs = ms; }
    int Handshakes() const { return static_cast<int>(m_handshakes.size()); }
    QList<ApiConnection*> Connections() const { return m_connections; }
    ApiDispatcher& Dispatcher() { return *m_dispatcher; }

    static bool IsAllowedOrigin(const QString& origin);

signals:
    void ClientCountChanged(int count);

private:
    bool Listen(quint16 port, QString* error);
    void OnAccept(QTcpServer* listener);
    void OnOpened(ApiWebSocket* socket);
    void Refused(const char* why);
    int AuthenticatedCount() const;
    void OnText(ApiConnection* connection, const QString& text);
    // receivedAt: set when called in the connection's turn, so the request
    // runs at once; the dispatcher's AllOffs() when the text was received.
    void Handle(ApiConnection* connection, const QString& text,
                std::optional<ApiDispatcher::AllOffMark> receivedAt);
    void OnGone(ApiConnection* connection);
    // source: the board, which values notifications are thinned per.
    void Broadcast(const QString& topic, const std::function<QByteArray()>& make,
                   quintptr source = 0);
    // Every notification of the board, with its name.
    void Watch(IApiBoard* board);
    void TellRack(const QString& name, QJsonObject details);

    IApiRack& m_rack;
    std::unique_ptr<IClock> m_ownClock;
    const IClock& m_clock;
    std::unique_ptr<ApiDispatcher> m_dispatcher;
    QList<QTcpServer*> m_listeners;
    QList<ApiWebSocket*> m_handshakes;  // and those refused, until they are gone
    QHash<ApiWebSocket*, QString> m_handshakePeers;
    QList<ApiConnection*> m_connections;
    QByteArray m_token;
    QString m_tokenPath;
    quint16 m_port = 0;
    int m_authTimeoutMs = 5000;
    int m_handshakeTimeoutMs = 3000;
    quint64 m_nextClient = 1;
    // Refusals are told in the log at most once every few seconds.
    quint64 m_refused = 0;
    double m_refusedToldAt = -1e300;
};
