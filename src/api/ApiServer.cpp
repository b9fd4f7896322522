/*
 * Serves scripts over WebSocket on the loopback addresses. A socket passes through OnAccept into
 * the handshakes, through OnOpened into the connections, and through Handle to the dispatcher once
 * it has authenticated; the stages before authentication are limited in total and per peer.
 * Answers come back through a reply callback, while board and rack signals go out through
 * Broadcast to the authenticated clients that subscribed. Stop takes down sockets, listeners and
 * token together, and Start begins with it.
 */
#include "api/ApiServer.h"

#include <QtGlobal>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "api/ApiConnection.h"
#include "api/ApiDispatcher.h"
#include "api/ApiLog.h"
#include "api/ApiPeer.h"
#include "api/ApiToken.h"
#include "api/ApiWebSocket.h"
#include "api/IApiBoard.h"
#include "api/IApiRack.h"
#include "api/JsonRpc.h"
#include "board/Quantities.h"
#include "settings/SteadyClock.h"

Q_LOGGING_CATEGORY(lcApi, "pulsaverde.api")

namespace {

ApiError NotAuthenticated(const QString& message) {
    return ApiError{ApiCode::NotAuthenticated, message, {}};
}

// When every place is taken: the oldest place of the peer that holds the most,
// if it holds at least two more than the newcomer's peer; so a few busy peers
// can never keep out one that holds few (the user's script).
template <typename T, typename PeerOf>
T* PlaceToFree(const QList<T*>& byAge, PeerOf peerOf, const QString& newcomer) {
    QHash<QString, int> held;
    for (T* item : byAge)
        ++held[peerOf(item)];
    QString busiest;
    int most = 0;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            busiest = it.key();
        }
    }
    // If one peer holds 5 places, another 3 and the newcomer's none, 5 is not below 0 + 2 and the
    // first loses its oldest. When the newcomer's own peer is the busiest, most is below most + 2,
    // so nobody makes room for itself.
    if (most < held.value(newcomer) + 2)
        return nullptr;
    // Both callers pass lists that grow by appending, so the first match is the oldest.
    for (T* item : byAge) {
        if (peerOf(item) == busiest)
            return item;
    }
    return nullptr;
}

}  // namespace

// Without a clock from the caller the server makes its own, and m_clock refers to it; m_ownClock
// must therefore be initialised first. A clock passed in must outlive the server.
ApiServer::ApiServer(IApiRack& rack, const IClock* clock, QObject* parent)
    : QObject(parent),
      m_rack(rack),
      m_ownClock(clock != nullptr ? nullptr : std::make_unique<SteadyClock>()),
      m_clock(clock != nullptr ? *clock : *m_ownClock),
      m_dispatcher(std::make_unique<ApiDispatcher>(rack, m_clock)) {
    for (const ApiRackBoard& b : m_rack.Boards())
        Watch(b.view);
    connect(&m_rack, &IApiRack::boardAdded, this, [this](IApiBoard* board) {
        Watch(board);
        TellRack(QStringLiteral("boardAdded"), {{"board", board->Name()}});
    });
    connect(&m_rack, &IApiRack::boardRemoved, this, [this](IApiBoard* board) {
        // The view still exists during this signal, so its name can be read; the disconnect ends
        // its notifications before boardRemoved is told.
        board->disconnect(this);
        TellRack(QStringLiteral("boardRemoved"), {{"board", board->Name()}});
    });
    connect(&m_rack, &IApiRack::boardRenamed, this, [this](IApiBoard* board, const QString& from) {
        TellRack(QStringLiteral("boardRenamed"), {{"board", board->Name()}, {"from", from}});
    });
}

// Turns each signal of a board into a notification on one topic. The lambdas given to Broadcast
// capture by reference, which holds because Broadcast runs them before it returns and does not
// keep them. The topic a client subscribes to and the method it receives can differ: events brings
// event, alarms brings alarm.
void ApiServer::Watch(IApiBoard* board) {
    // The name as it is when the notification goes: a renamed board's come with its new one.
    connect(board, &IApiBoard::ValuesSampled, this,
            [this, board](const QList<QuantitySample>& samples) {
                Broadcast(
                    QStringLiteral("values"),
                    [&] {
                        QJsonObject values;
                        for (const QuantitySample& s : samples)
                            values.insert(QuantityKey(s.kind), s.value);
                        return NotificationMessage(
                            QStringLiteral("values"),
                            m_dispatcher->Stamped({{"board", board->Name()}, {"values", values}}));
                    },
                    reinterpret_cast<quintptr>(board));
            });
    connect(board, &IApiBoard::EventOccurred, this,
            [this, board](const QString& name, QJsonObject details) {
                details.insert(QStringLiteral("name"), name);
                details.insert(QStringLiteral("board"), board->Name());
                Broadcast(QStringLiteral("events"), [&] {
                    return NotificationMessage(QStringLiteral("event"),
                                               m_dispatcher->Stamped(details));
                });
            });
    connect(board, &IApiBoard::AlarmChanged, this,
            [this, board](const QString& name, bool active, const QString& text) {
                Broadcast(QStringLiteral("alarms"), [&] {
                    return NotificationMessage(QStringLiteral("alarm"),
                                               m_dispatcher->Stamped({{"board", board->Name()},
                                                                      {"name", name},
                                                                      {"active", active},
                                                                      {"text", text}}));
                });
            });
    connect(board, &IApiBoard::ProtocolChanged, this,
            [this, board](const QString& state, QJsonObject details) {
                details.insert(QStringLiteral("state"), state);
                details.insert(QStringLiteral("board"), board->Name());
                Broadcast(QStringLiteral("protocol"), [&] {
                    return NotificationMessage(QStringLiteral("protocol"),
                                               m_dispatcher->Stamped(details));
                });
            });
}

// Rack changes go out on the events topic in the form of a board's event, with no subscription of
// their own.
void ApiServer::TellRack(const QString& name, QJsonObject details) {
    details.insert(QStringLiteral("name"), name);
    Broadcast(QStringLiteral("events"), [&] {
        return NotificationMessage(QStringLiteral("event"), m_dispatcher->Stamped(details));
    });
}

ApiServer::~ApiServer() {
    // Stopping here ends the sockets while the lists, the dispatcher and the clock still exist;
    // QObject would delete the children only after those members.
    Stop();
}

bool ApiServer::IsAllowedOrigin(const QString& origin) {
    // No Origin header: not a browser. Otherwise only a page served from this
    // machine; it still needs the token. "null" is what a sandboxed frame of
    // any web site sends, so it is no page of ours.
    if (origin.isEmpty())
        return true;
    // The port does not matter: localhost with port 8080 passes. A trailing slash is a path and
    // fails, as does user info. QUrl gives the IPv6 host without brackets, hence plain ::1 below.
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
        !url.path().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host();
    return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

bool ApiServer::Start(quint16 port, QString* error) {
    // A second Start begins from nothing: Listen relies on m_port being 0 and on an empty listener
    // list.
    Stop();
    if (m_tokenPath.isEmpty())
        m_tokenPath = ApiToken::DefaultPath();
    // A free port (0) must be free on both addresses: a few tries.
    for (int attempt = 0;; ++attempt) {
        if (Listen(port, error))
            break;
        // A given port gets one try, port 0 up to nine (attempts 0 to 8), each asking the system
        // again for a number.
        if (port != 0 || attempt == 8)
            return false;
    }
    // The token only once the listeners are ours: an instance that cannot
    // listen leaves the running one's token alone.
    const QByteArray token = ApiToken::Generate();
    // m_token is set only after the file is written, so the Stop on this path does not pass the
    // new token to RemoveIfOurs.
    if (!ApiToken::Write(m_tokenPath, token, error)) {
        Stop();
        return false;
    }
    m_token = token;
    qCInfo(lcApi) << "Automation interface on port" << m_port << "token in" << m_tokenPath;
    return true;
}

bool ApiServer::Listen(quint16 port, QString* error) {
    // Loopback only, by construction: these two addresses are the only ones
    // this class ever listens on.
    const QHostAddress addresses[] = {QHostAddress(QHostAddress::LocalHost),
                                      QHostAddress(QHostAddress::LocalHostIPv6)};
    for (const QHostAddress& address : addresses) {
        auto* listener = new QTcpServer(this);
        // For port 0 the system picks a number for the first address, say 50000; m_port then holds
        // it, and the second listener asks for that same one.
        if (!listener->listen(address, m_port != 0 ? m_port : port)) {
            const QAbstractSocket::SocketError why = listener->serverError();
            const QString text = listener->errorString();
            delete listener;
            // Only a missing ::1 is passed over, leaving the IPv4 listener alone in service. A
            // port in use there still fails the whole call.
            if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                (why == QAbstractSocket::UnsupportedSocketOperationError ||
                 why == QAbstractSocket::SocketAddressNotAvailableError)) {
                // A machine without IPv6 has no ::1 for anyone to take.
                qCWarning(lcApi) << "Automation interface not on ::1:" << text;
                continue;
            }
            *error = QStringLiteral(
                         "The automation interface cannot listen on %1 port %2 (%3); another "
                         "program holds that port: end it, or choose another port with "
                         "--api-port")
                         .arg(address.toString())
                         .arg(m_port != 0 ? m_port : port)
                         .arg(text);
            // Both addresses or neither: a listener already open is taken down too, and m_port
            // returns to 0 so that the next try asks afresh.
            for (QTcpServer* l : std::as_const(m_listeners))
                delete l;
            m_listeners.clear();
            m_port = 0;
            return false;
        }
        // Accepted connections are taken at once; the caps below decide.
        listener->setMaxPendingConnections(kMaxHandshakes);
        connect(listener, &QTcpServer::newConnection, this,
                [this, listener] { OnAccept(listener); });
        m_port = listener->serverPort();
        m_listeners.append(listener);
    }
    return true;
}

void ApiServer::Stop() {
    for (QTcpServer* listener : std::as_const(m_listeners))
        listener->close();
    // The lists are emptied and the signals disconnected before closing, so that a Gone or
    // Disconnected raised by it cannot reach OnGone or change a list being walked.
    const QList<ApiConnection*> connections = m_connections;
    m_connections.clear();
    for (ApiConnection* c : connections) {
        c->disconnect(this);
        c->Socket()->Close(ApiWebSocket::kCloseGoingAway,
                           QStringLiteral("the program stops its automation interface"));
        delete c;
    }
    const QList<ApiWebSocket*> handshakes = m_handshakes;
    m_handshakes.clear();
    m_handshakePeers.clear();
    for (ApiWebSocket* socket : handshakes) {
        socket->disconnect(this);
        delete socket;
    }
    // Qt makes an accepted socket a child of its listener unless it is given another parent, so
    // the listeners are deleted after the sockets.
    qDeleteAll(m_listeners);
    m_listeners.clear();
    ApiToken::RemoveIfOurs(m_tokenPath, m_token);
    m_token.clear();
    m_port = 0;
}

QList<QHostAddress> ApiServer::ListeningAddresses() const {
    QList<QHostAddress> list;
    for (const QTcpServer* listener : m_listeners)
        list.append(listener->serverAddress());
    return list;
}

int ApiServer::AuthenticatedCount() const {
    return static_cast<int>(
        std::count_if(m_connections.cbegin(), m_connections.cend(),
                      [](const ApiConnection* c) { return c->IsAuthenticated(); }));
}

// Writes at most one warning in five seconds and counts the rest. A refusal told at 100 s, 40 more
// before 105 s and one at 106 s give a second line saying 41, with the reason of the last alone.
void ApiServer::Refused(const char* why) {
    ++m_refused;
    const double now = m_clock.SteadySeconds();
    if (now - m_refusedToldAt < 5)
        return;
    qCWarning(lcApi) << "Automation interface: refused" << m_refused << "connection(s):" << why;
    m_refused = 0;
    m_refusedToldAt = now;
}

void ApiServer::OnAccept(QTcpServer* listener) {
    // The descriptor limit, where the system has one (0: none).
    qint64 descriptorLimit = 0;
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptorLimit = static_cast<qint64>(limit.rlim_cur);
#endif
    // One newConnection can stand for several sockets, so the loop takes them until none is
    // pending.
    while (QTcpSocket* socket = listener->nextPendingConnection()) {
        // Descriptors are handed out lowest first: one this high means few are left.
        if (descriptorLimit > 0 &&
            static_cast<qint64>(socket->socketDescriptor()) + kReservedDescriptors >=
                descriptorLimit) {
            // With a limit of 256 and a reserve of 64, say, descriptor 192 ends up here and 191
            // does not.
            delete socket;
            Refused("too few descriptors left for the board and the record");
            continue;
        }
        const QString peer = ApiPeer::Of(*socket);
        const auto fromPeer = std::count(m_handshakePeers.cbegin(), m_handshakePeers.cend(), peer);
        ApiWebSocket* freed =
            m_handshakes.size() < kMaxHandshakes
                ? nullptr
                : PlaceToFree(
                      m_handshakes, [this](ApiWebSocket* s) { return m_handshakePeers.value(s); },
                      peer);
        // The peer's own limit comes first, even while places are free. A place found in freed is
        // given up only after this test has passed.
        if (fromPeer >= kMaxHandshakesPerPeer ||
            (m_handshakes.size() >= kMaxHandshakes && !freed)) {
            delete socket;
            Refused("too many handshakes under way");
            continue;
        }
        if (freed) {
            freed->Abort();  // leaves the list at once
            Refused("too many handshakes under way from one peer");
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto* webSocket = new ApiWebSocket(socket, &ApiServer::IsAllowedOrigin, m_clock,
                                           m_handshakeTimeoutMs, this);
        m_handshakes.append(webSocket);
        m_handshakePeers.insert(webSocket, peer);
        connect(webSocket, &ApiWebSocket::Opened, this, [this, webSocket] { OnOpened(webSocket); });
        // Also reached from the Abort above. Both collections let go of the socket together, and
        // it is deleted later because this runs inside the socket's own signal.
        connect(webSocket, &ApiWebSocket::Disconnected, this, [this, webSocket] {
            m_handshakes.removeOne(webSocket);
            m_handshakePeers.remove(webSocket);
            webSocket->deleteLater();
        });
    }
}

// Moves a finished handshake into the connections or turns it away. The peer key must be read
// before the handshake entry is removed; with an Origin it is, say, uid 1000 followed by a space
// and the origin.
void ApiServer::OnOpened(ApiWebSocket* socket) {
    // A page's connections count apart from its browser's other pages.
    const QString peer = socket->Origin().isEmpty()
                             ? m_handshakePeers.value(socket)
                             : m_handshakePeers.value(socket) + u' ' + socket->Origin();
    qsizetype waiting = 0;
    qsizetype fromPeer = 0;
    for (const ApiConnection* c : std::as_const(m_connections)) {
        if (c->IsAuthenticated())
            continue;
        ++waiting;
        fromPeer += c->Peer() == peer ? 1 : 0;
    }
    ApiConnection* freed = nullptr;
    // A place is sought only for a newcomer below its peer's limit; otherwise it is refused and
    // nobody else loses a place.
    if (waiting >= kMaxUnauthenticated && fromPeer < kMaxUnauthenticatedPerPeer) {
        QList<ApiConnection*> unauthenticated;
        for (ApiConnection* c : std::as_const(m_connections)) {
            if (!c->IsAuthenticated())
                unauthenticated.append(c);
        }
        freed = PlaceToFree(
            unauthenticated, [](const ApiConnection* c) { return c->Peer(); }, peer);
    }
    if (freed) {
        freed->Socket()->Abort();  // gone at once
        Refused("too many connections wait to authenticate from one peer");
    } else if (waiting >= kMaxUnauthenticated || fromPeer >= kMaxUnauthenticatedPerPeer) {
        // It stays among the handshakes until it is gone (at most the close's time-out).
        socket->Close(ApiWebSocket::kClosePolicyViolated,
                      QStringLiteral("too many connections wait to authenticate: authenticate at "
                                     "once after connecting"));
        Refused("too many connections wait to authenticate");
        return;
    }
    m_handshakes.removeOne(socket);
    m_handshakePeers.remove(socket);
    // The handlers from OnAccept must go: left connected, Disconnected would delete a socket that
    // the connection now uses.
    socket->disconnect(this);

    // The number only counts up, so a name such as api#3 is not given to a second client while the
    // server object lives.
    auto* connection = new ApiConnection(socket, QStringLiteral("api#%1").arg(m_nextClient++), peer,
                                         m_clock, this);
    m_connections.append(connection);
    connect(connection, &ApiConnection::TextReceived, this, &ApiServer::OnText);
    connect(connection, &ApiConnection::Gone, this, &ApiServer::OnGone);
    // With the connection as context the timer dies with it, so the lambda does not run on a
    // deleted object.
    QTimer::singleShot(m_authTimeoutMs, connection, [connection] {
        if (!connection->IsAuthenticated())
            connection->CloseWith(
                ErrorMessage(QJsonValue::Null,
                             NotAuthenticated(QStringLiteral(
                                 "No authenticate in time: send authenticate with the "
                                 "token from the token file first"))),
                QStringLiteral("not authenticated"));
    });
    qCInfo(lcApi) << connection->Name() << "connected from" << socket->PeerAddress().toString()
                  << socket->PeerPort() << peer;
}

void ApiServer::OnGone(ApiConnection* connection) {
    if (!m_connections.removeOne(connection))
        return;
    qCInfo(lcApi) << connection->Name() << "gone";
    // Deleted later because the connection is still sending this signal. It has left the list, so
    // the count below no longer includes it.
    connection->deleteLater();
    if (connection->IsAuthenticated())
        emit ClientCountChanged(AuthenticatedCount());
}

void ApiServer::OnText(ApiConnection* connection, const QString& text) {
    // A long text takes long to decode: that waits for the client's turn, so
    // a client sending many cannot hold up the others or All off. One that
    // piles up more than its turns can serve is closed.
    constexpr qsizetype kDecodeAtOnce = 4096;
    // A text of exactly 4096 characters is still handled at once. So is a long one before
    // authentication, as Handle then either carries on the authentication or closes the
    // connection.
    if (connection->IsAuthenticated() && text.size() > kDecodeAtOnce) {
        const QPointer<ApiConnection> target(connection);
        // The all-off counts are taken now, at receipt, not when the job runs: a long request that
        // waited while its board was switched off can then be told from one sent afterwards.
        const bool waiting = m_dispatcher->Defer(
            *connection,
            [this, target, text, allOffs = m_dispatcher->AllOffs()] {
                if (target && target->Socket()->GetState() == ApiWebSocket::State::Open)
                    Handle(target, text, allOffs);
            },
            text.size());
        if (!waiting) {
            qCWarning(lcApi) << connection->Name()
                             << "sends long requests faster than they are "
                                "served; closed";
            connection->CloseWith(
                ErrorMessage(QJsonValue::Null,
                             ApiError{ApiCode::TooManyRequests,
                                      QStringLiteral("Too many long requests wait: keep to the "
                                                     "request limit (docs/api.md)")}),
                QStringLiteral("too many requests"));
        }
        return;
    }
    Handle(connection, text, std::nullopt);
}

// Decodes one request and takes it through the rate limit, challenge, authenticate, the check that
// the client is authenticated, and finally dispatch; a return on the way ends it. receivedAt is
// set only for a text that already waited its turn.
void ApiServer::Handle(ApiConnection* connection, const QString& text,
                       std::optional<ApiDispatcher::AllOffMark> receivedAt) {
    const QByteArray utf8 = text.toUtf8();
    const DecodeResult decoded = DecodeRequest(utf8);

    // Switching everything off is never refused for the rate: a script that
    // spent its requests must still be able to stop the pumps.
    const QString requested = decoded.request ? decoded.request->method : QString();
    const bool switchesOff = requested == u"allOff" || requested == u"abortProtocol";
    // Unauthenticated clients are not charged, and the short-circuit leaves the allowance
    // untouched for the two switching-off methods.
    if (connection->IsAuthenticated() && !switchesOff &&
        !connection->TakeRequestToken(RequestCost(requested, utf8.size()))) {
        if (decoded.answer)
            connection->SendAnswer(ErrorMessage(
                decoded.id,
                ApiError{ApiCode::TooManyRequests,
                         QStringLiteral("Too many requests: send at most %1 a second; listPorts, "
                                        "connect, runProtocol and long texts count for more "
                                        "(docs/api.md)")
                             .arg(ApiConnection::kRate),
                         {}}));
        return;
    }
    const QString method = decoded.request ? decoded.request->method : QString();
    const auto refuse = [&](const QString& why, const QString& message) {
        qCWarning(lcApi) << connection->Name() << why << "; closed";
        connection->CloseWith(ErrorMessage(decoded.id, NotAuthenticated(message)),
                              QStringLiteral("not authenticated"));
    };
    if (method == u"challenge") {
        // Once per connection, before authenticate: the server's half of the proof.
        const QByteArray clientNonce = decoded.request->params.value(u"nonce").toString().toUtf8();
        // A server nonce already set means a challenge was given before; a second would replace
        // the values the client's proof is computed from.
        if (connection->IsAuthenticated() || !connection->ServerNonce().isEmpty() ||
            clientNonce.size() < 32) {
            refuse(QStringLiteral("asked for a challenge out of turn"),
                   QStringLiteral("Call challenge once, before authenticate, with a nonce of at "
                                  "least 32 random characters"));
            return;
        }
        const QByteArray serverNonce = ApiToken::Generate();
        connection->SetChallenge(clientNonce, serverNonce);
        // The proof covers the port and both nonces, so the client can check that the server knows
        // the token before proving that it does itself, with the nonce sent here.
        connection->SendAnswer(ResultMessage(
            decoded.id, QJsonObject{{"nonce", QString::fromLatin1(serverNonce)},
                                    {"proof", QString::fromLatin1(ApiToken::Proof(
                                                  m_token, ApiToken::Side::Server, m_port,
                                                  clientNonce, serverNonce))}}));
        return;
    }
    // authenticate is checked here whenever it comes: a wrong token closes
    // even an authenticated connection.
    if (method == u"authenticate") {
        const QJsonObject& params = decoded.request->params;
        // A token in the params takes precedence over a proof. A proof counts only after a
        // challenge, because without one there are no nonces to compute it from.
        const bool proven =
            params.contains(u"token")
                ? ApiToken::Matches(m_token, params.value(u"token").toString().toUtf8())
                : !connection->ServerNonce().isEmpty() &&
                      ApiToken::Matches(
                          ApiToken::Proof(m_token, ApiToken::Side::Client, m_port,
                                          connection->ClientNonce(), connection->ServerNonce()),
                          params.value(u"proof").toString().toUtf8());
        if (!proven) {
            refuse(QStringLiteral("gave a wrong token"),
                   QStringLiteral("Wrong token: read it again from the token file, it changes "
                                  "at each start"));
            return;
        }
        if (!connection->IsAuthenticated()) {
            // This connection is not counted yet, so equality already means full.
            if (AuthenticatedCount() >= kMaxClients) {
                refuse(QStringLiteral("is one client too many"),
                       QStringLiteral("Too many clients (%1): close another one first")
                           .arg(kMaxClients));
                return;
            }
            connection->SetAuthenticated();
            emit ClientCountChanged(AuthenticatedCount());
        }
        if (decoded.request->hasId)
            connection->SendAnswer(ResultMessage(decoded.id, true));
        return;
    }
    // Comes after the two methods above, which are thus the only ones open before authentication.
    // Text that does not decode has an empty method and closes the connection here as well.
    if (!connection->IsAuthenticated()) {
        refuse(QStringLiteral("called before authenticating"),
               QStringLiteral("Not authenticated: call authenticate with the token from the "
                              "token file first"));
        return;
    }

    if (!decoded.request) {
        if (decoded.answer)
            connection->SendAnswer(ErrorMessage(decoded.id, decoded.error));
        return;
    }
    // The reply can run long after this function returned, so it holds copies and a guarded
    // pointer instead of references to decoded or connection.
    const QPointer<ApiConnection> target(connection);
    const QJsonValue id = decoded.id;
    const bool answer = decoded.request->hasId;
    const ApiDispatcher::Reply reply = [target, id, answer](const QJsonValue& result,
                                                            const std::optional<ApiError>& error) {
        // The client may have gone while the call ran.
        if (!target || !answer)
            return;
        target->SendAnswer(error ? ErrorMessage(id, *error) : ResultMessage(id, result));
    };
    // A deferred text has had its turn, so it is dispatched directly with the counts from receipt;
    // queueing it again would make it wait twice. A short one gets its turn through Enqueue.
    if (receivedAt)
        m_dispatcher->DispatchReceived(*connection, *decoded.request, reply, *receivedAt);
    else
        m_dispatcher->Enqueue(*connection, *decoded.request, reply);
}

void ApiServer::Broadcast(const QString& topic, const std::function<QByteArray()>& make,
                          quintptr source) {
    // Made once for every client, and not at all when nobody listens.
    QByteArray message;
    for (ApiConnection* c : std::as_const(m_connections)) {
        if (!c->IsAuthenticated() || !c->Topics().contains(topic))
            continue;
        // An empty message means not made yet: the first subscriber found triggers make, and later
        // ones share the bytes.
        if (message.isEmpty())
            message = make();
        c->Notify(topic, message, source);
    }
}
