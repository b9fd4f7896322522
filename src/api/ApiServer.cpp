#include "ApiServer.h"

#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include "ApiConnection.h"
#include "ApiDispatcher.h"
#include "ApiLog.h"
#include "ApiToken.h"
#include "IInstrument.h"
#include "JsonRpc.h"
#include "Quantities.h"

Q_LOGGING_CATEGORY(lcApi, "pulsaverde.api")

namespace {

ApiError NotAuthenticated(const QString& message) {
    return ApiError{ApiCode::NotAuthenticated, message, {}};
}

}  // namespace

ApiServer::ApiServer(IInstrument& instrument, ICommandGate& gate, ApiClock clock, QObject* parent)
    : QObject(parent),
      m_instrument(instrument),
      m_clock(std::move(clock)),
      m_dispatcher(std::make_unique<ApiDispatcher>(instrument, gate, m_clock)) {
    connect(&m_instrument, &IInstrument::ValuesSampled, this,
            [this](const QList<QuantitySample>& samples) {
                Broadcast(QStringLiteral("values"), [&] {
                    QJsonObject values;
                    for (const QuantitySample& s : samples)
                        values.insert(QuantityKey(s.kind), s.value);
                    return NotificationMessage(QStringLiteral("values"),
                                               m_dispatcher->Stamped({{"values", values}}));
                });
            });
    connect(&m_instrument, &IInstrument::EventOccurred, this,
            [this](const QString& name, QJsonObject details) {
                details.insert(QStringLiteral("name"), name);
                Broadcast(QStringLiteral("events"), [&] {
                    return NotificationMessage(QStringLiteral("event"),
                                               m_dispatcher->Stamped(details));
                });
            });
    connect(
        &m_instrument, &IInstrument::AlarmChanged, this,
        [this](const QString& name, bool active, const QString& text) {
            Broadcast(QStringLiteral("alarms"), [&] {
                return NotificationMessage(
                    QStringLiteral("alarm"),
                    m_dispatcher->Stamped({{"name", name}, {"active", active}, {"text", text}}));
            });
        });
    connect(&m_instrument, &IInstrument::ProtocolChanged, this,
            [this](const QString& state, QJsonObject details) {
                details.insert(QStringLiteral("state"), state);
                Broadcast(QStringLiteral("protocol"), [&] {
                    return NotificationMessage(QStringLiteral("protocol"),
                                               m_dispatcher->Stamped(details));
                });
            });
}

ApiServer::~ApiServer() {
    Stop();
}

void ApiServer::SetReplyGate(IReplyGate* gate) {
    m_dispatcher->SetReplyGate(gate);
}

bool ApiServer::IsAllowedOrigin(const QString& origin) {
    // No Origin header: not a browser. "null": a local file. Otherwise only a
    // page served from this machine; it still needs the token.
    if (origin.isEmpty() || origin == u"null")
        return true;
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
        !url.path().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host();
    return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

bool ApiServer::Start(quint16 port, QString* error) {
    Stop();
    if (m_tokenPath.isEmpty())
        m_tokenPath = ApiToken::DefaultPath();
    m_token = ApiToken::Generate();
    if (!ApiToken::Write(m_tokenPath, m_token, error))
        return false;

    // Loopback only, by construction: these two addresses are the only ones
    // this class ever listens on. The TCP side is ours so that answers leave
    // at once (no Nagle delay behind the notifications in flight).
    m_webSockets =
        new QWebSocketServer(QStringLiteral("Pulsaverde"), QWebSocketServer::NonSecureMode, this);
    m_webSockets->setHandshakeTimeout(5000);
    connect(m_webSockets, &QWebSocketServer::originAuthenticationRequired, this,
            [](QWebSocketCorsAuthenticator* authenticator) {
                authenticator->setAllowed(IsAllowedOrigin(authenticator->origin()));
            });
    connect(m_webSockets, &QWebSocketServer::newConnection, this, &ApiServer::OnNewConnection);
    const QHostAddress addresses[] = {QHostAddress(QHostAddress::LocalHost),
                                      QHostAddress(QHostAddress::LocalHostIPv6)};
    for (const QHostAddress& address : addresses) {
        auto* listener = new QTcpServer(this);
        if (!listener->listen(address, m_port != 0 ? m_port : port)) {
            const QString why = listener->errorString();
            delete listener;
            if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                // A machine without IPv6 still has the IPv4 loopback.
                qCWarning(lcApi) << "Automation interface not on ::1:" << why;
                continue;
            }
            *error = QStringLiteral(
                         "The automation interface cannot listen on %1 port %2 (%3): "
                         "choose another port with --api-port")
                         .arg(address.toString())
                         .arg(port)
                         .arg(why);
            Stop();
            return false;
        }
        connect(listener, &QTcpServer::newConnection, this, [this, listener] {
            while (listener->hasPendingConnections()) {
                QTcpSocket* socket = listener->nextPendingConnection();
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                m_webSockets->handleConnection(socket);
            }
        });
        m_port = listener->serverPort();
        m_listeners.append(listener);
    }
    qCInfo(lcApi) << "Automation interface on port" << m_port << "token in" << m_tokenPath;
    return true;
}

void ApiServer::Stop() {
    for (QTcpServer* listener : std::as_const(m_listeners))
        listener->close();
    const QList<ApiConnection*> connections = m_connections;
    m_connections.clear();
    for (ApiConnection* c : connections) {
        c->disconnect(this);
        c->Socket()->close(QWebSocketProtocol::CloseCodeGoingAway,
                           QStringLiteral("the program stops its automation interface"));
        delete c;
    }
    // Then the handshake side and the listeners, with any socket still in its handshake.
    delete m_webSockets;
    m_webSockets = nullptr;
    qDeleteAll(m_listeners);
    m_listeners.clear();
    if (!m_token.isEmpty())
        QFile::remove(m_tokenPath);
    m_token.clear();
    m_port = 0;
}

QList<QHostAddress> ApiServer::ListeningAddresses() const {
    QList<QHostAddress> list;
    for (const QTcpServer* listener : m_listeners)
        list.append(listener->serverAddress());
    return list;
}

void ApiServer::OnNewConnection() {
    while (m_webSockets->hasPendingConnections()) {
        QWebSocket* socket = m_webSockets->nextPendingConnection();
        socket->setMaxAllowedIncomingMessageSize(kMaxRequestBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxRequestBytes);
        if (!IsAllowedOrigin(socket->origin()) || !socket->peerAddress().isLoopback()) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                          QStringLiteral("origin not allowed"));
            socket->deleteLater();
            continue;
        }
        if (m_connections.size() >= kMaxClients) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                          QStringLiteral("too many clients: close another one first"));
            socket->deleteLater();
            continue;
        }
        auto* connection =
            new ApiConnection(socket, QStringLiteral("api#%1").arg(m_nextClient++), m_clock, this);
        m_connections.append(connection);
        connect(connection, &ApiConnection::TextReceived, this, &ApiServer::OnText);
        connect(connection, &ApiConnection::Gone, this, &ApiServer::OnGone);
        QTimer::singleShot(m_authTimeoutMs, connection, [connection] {
            if (!connection->IsAuthenticated())
                connection->CloseWith(
                    ErrorMessage(QJsonValue::Null,
                                 NotAuthenticated(QStringLiteral(
                                     "No authenticate in time: send authenticate with the "
                                     "token from the token file first"))),
                    QStringLiteral("not authenticated"));
        });
        qCInfo(lcApi) << connection->Name() << "connected from" << socket->peerAddress().toString()
                      << socket->peerPort();
        emit ClientCountChanged(static_cast<int>(m_connections.size()));
    }
}

void ApiServer::OnGone(ApiConnection* connection) {
    if (!m_connections.removeOne(connection))
        return;
    qCInfo(lcApi) << connection->Name() << "gone";
    connection->deleteLater();
    emit ClientCountChanged(static_cast<int>(m_connections.size()));
}

void ApiServer::OnText(ApiConnection* connection, const QString& text) {
    const DecodeResult decoded = DecodeRequest(text.toUtf8());

    if (connection->IsAuthenticated() && !connection->TakeRequestToken()) {
        if (decoded.answer)
            connection->SendAnswer(ErrorMessage(
                decoded.id, ApiError{ApiCode::TooManyRequests,
                                     QStringLiteral("Too many requests: send at most %1 a second")
                                         .arg(ApiConnection::kRate),
                                     {}}));
        return;
    }
    // authenticate is checked here whenever it comes: a wrong token closes
    // even an authenticated connection.
    const bool authenticate = decoded.request && decoded.request->method == u"authenticate";
    if (authenticate &&
        !ApiToken::Matches(m_token, decoded.request->params.value(u"token").toString().toUtf8())) {
        qCWarning(lcApi) << connection->Name() << "gave a wrong token; closed";
        connection->CloseWith(
            ErrorMessage(decoded.id,
                         NotAuthenticated(QStringLiteral("Wrong token: read it again from the "
                                                         "token file, it changes at each start"))),
            QStringLiteral("not authenticated"));
        return;
    }
    if (authenticate) {
        connection->SetAuthenticated();
        if (decoded.request->hasId)
            connection->SendAnswer(ResultMessage(decoded.id, true));
        return;
    }
    if (!connection->IsAuthenticated()) {
        qCWarning(lcApi) << connection->Name() << "called before authenticating; closed";
        connection->CloseWith(ErrorMessage(decoded.id, NotAuthenticated(QStringLiteral(
                                                           "Not authenticated: call authenticate "
                                                           "with the token from the token file "
                                                           "first"))),
                              QStringLiteral("not authenticated"));
        return;
    }

    if (!decoded.request) {
        if (decoded.answer)
            connection->SendAnswer(ErrorMessage(decoded.id, decoded.error));
        return;
    }
    const QPointer<ApiConnection> target(connection);
    const QJsonValue id = decoded.id;
    const bool answer = decoded.request->hasId;
    m_dispatcher->Dispatch(
        *connection, *decoded.request,
        [target, id, answer](const QJsonValue& result, const std::optional<ApiError>& error) {
            // The client may have gone while the call ran.
            if (!target || !answer)
                return;
            target->SendAnswer(error ? ErrorMessage(id, *error) : ResultMessage(id, result));
        });
}

void ApiServer::Broadcast(const QString& topic, const std::function<QByteArray()>& make) {
    // Made once for every client, and not at all when nobody listens.
    QByteArray message;
    for (ApiConnection* c : std::as_const(m_connections)) {
        if (!c->IsAuthenticated() || !c->Topics().contains(topic))
            continue;
        if (message.isEmpty())
            message = make();
        c->Notify(topic, message);
    }
}
