/*
 * Serves the hub's pages and JSON API over HTTPS and turns each request into one answer. A request
 * enters through handle, which picks a static file or passes the split path to handleApi; there
 * the caller is identified, POST requests must pass refuseChange, and the matching handler runs.
 * Reads come from the in-memory model and the store's reader, while audit entries go out through
 * the writer, so answers that must include recent writes go through afterWrites. Password checks
 * run on a separate pool and board commands answer by callback, so these replies are sent later,
 * and those callbacks hold a QPointer in case the HubWeb is gone. start must succeed before
 * anything is served, since it loads the users and files and creates the live stream and server.
 */
#include "hub/HubWeb.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "hub/HttpServer.h"
#include "hub/HubService.h"
#include "hub/HubStore.h"
#include "hub/LabIngest.h"
#include "hub/LabModel.h"
#include "hub/LabTopic.h"
#include "hub/LiveStream.h"
#include "hub/MqttClient.h"
#include "hub/NodeMethods.h"
#include "hub/RemoteCommands.h"
#include "hub/StoreWriter.h"

namespace {

QByteArray Compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Marks API answers no-store so that neither the browser nor a proxy keeps lab state or a CSRF
// token. Static files don't come through here; staticFile sets its own caching headers.
HttpResponse Ok(const QJsonObject& o) {
    HttpResponse r = HttpResponse::Json(200, Compact(o));
    r.addHeader("Cache-Control", "no-store");
    return r;
}

// Compares the enum's numeric values, so the roles in UserStore::Role must stay declared from
// least to most powerful. Reordering them would change who may do what without any compile error.
bool AtLeast(UserStore::Role role, UserStore::Role needed) {
    return int(role) >= int(needed);
}

// A number from the query within bounds, or the default.
qint64 QueryNumber(const HttpRequest& r, const char* key, qint64 fallback, qint64 lo, qint64 hi,
                   bool* ok) {
    // ok is only ever set to false here, so a handler starts it at true, reads several numbers
    // with the same flag and tests it once. A missing or empty value is no error and yields the
    // fallback, which is not itself checked against lo and hi. With limits 1 to 5000, "limit=5000"
    // gives 5000, while "limit=5001" and "limit=abc" clear ok.
    const QString text = r.query.queryItemValue(QLatin1String(key));
    if (text.isEmpty()) {
        return fallback;
    }
    bool parsed = false;
    const qint64 v = text.toLongLong(&parsed);
    if (!parsed || v < lo || v > hi) {
        *ok = false;
        return fallback;
    }
    return v;
}

// Gives the HTTP status for what became of a command sent to a node. The switch has no default,
// which lets a compiler warn when an outcome is added without a status; the 500 after it covers a
// value outside the enum.
int ReplyStatus(RemoteCommands::Reply::Outcome outcome) {
    switch (outcome) {
        case RemoteCommands::Reply::Outcome::Done:
            return 200;
        case RemoteCommands::Reply::Outcome::Refused:
            return 409;
        case RemoteCommands::Reply::Outcome::NoAnswer:
            return 504;
        case RemoteCommands::Reply::Outcome::NotSent:
            return 503;
    }
    return 500;
}

}  // namespace

// The session store and the login limiter take their time from hub.now(), the same clock that
// stamps audit entries. The configured minutes and hours are widened to qint64 before being
// multiplied into milliseconds, so the product can't overflow an int: 30 minutes become 1'800'000.
HubWeb::HubWeb(HubService& hub, QObject* parent)
    : QObject(parent),
      hub_(hub),
      users_(hub.config().usersFile),
      sessions_([&hub] { return hub.now(); }, qint64(hub.config().sessionIdleMinutes) * 60'000,
                qint64(hub.config().sessionMaxHours) * 3'600'000),
      limiter_([&hub] { return hub.now(); }) {
    // Caps how many password checks run at the same time; further ones queue in the pool, and
    // login limits how long that queue may grow.
    checks_.setMaxThreadCount(kMaxPasswordChecks);
}

// The server goes first so that no new request can start a password check, then the pool is
// drained. An answer a check has already queued on qApp may still run afterwards; it finds its
// QPointer null and returns.
HubWeb::~HubWeb() {
    server_.reset();
    checks_.waitForDone();
}

// Gives 0 until start has created the server, then whatever port the server reports.
quint16 HubWeb::port() const {
    return server_ ? server_->serverPort() : 0;
}

// Brings the web side up in dependency order: users and static files, the live stream, its signal
// connections, then the server. On false, error carries the reason and nothing is listening,
// although live_ and server_ may already exist.
bool HubWeb::start(QString* error) {
    if (!users_.load(error) || !files_.load(hub_.config().staticDir, error)) {
        return false;
    }
    live_ =
        std::make_unique<LiveStream>(hub_.model(), [this] { return hub_.mqtt().isConnected(); });
    // The live stream is the context object of these connections, so Qt drops them when it is
    // destroyed and the lambdas can't run with a dead live_.
    connect(&hub_.mqtt(), &MqttClient::connected, live_.get(), [this] { live_->onBroker(true); });
    connect(&hub_.mqtt(), &MqttClient::disconnected, live_.get(),
            [this] { live_->onBroker(false); });
    LabIngest& ingest = hub_.ingest();
    connect(&ingest, &LabIngest::nodeStatusChanged, live_.get(), &LiveStream::onNodeStatus);
    connect(&ingest, &LabIngest::boardStateChanged, live_.get(), &LiveStream::onBoardState);
    connect(&ingest, &LabIngest::samplesArrived, live_.get(), &LiveStream::onSamples);
    connect(&ingest, &LabIngest::eventsArrived, live_.get(), &LiveStream::onEvents);
    server_ = std::make_unique<HttpServer>(
        HttpServer::Options{},
        [this](const HttpRequest& rq, const HttpReply& rp) { handle(rq, rp); });
    // Both files are required, as there is no plain HTTP to fall back on. The session cookie is
    // marked Secure, so browsers would not send it back over an unencrypted connection to another
    // machine.
    if (hub_.config().certFile.isEmpty() || hub_.config().keyFile.isEmpty()) {
        *error = QStringLiteral("the hub serves HTTPS only: give --cert FILE and --key FILE");
        return false;
    }
    // The certificate and key must be in place before the port opens; if setup fails, the && keeps
    // listenOn from running.
    return server_->setup(hub_.config().certFile, hub_.config().keyFile, error) &&
           server_->listenOn(hub_.config().listen, error);
}

// Runs answer once the writer is idle, or after about kWriteWaitMs even if it is still busy, so a
// steady stream of writes can't hold a request forever. It checks again every 10 ms through the
// event loop rather than blocking, passing on the time waited so far: 0, 10, 20 and so on. With an
// idle writer, answer runs before this returns. Since this is the timer's context, a pending
// answer is dropped when the HubWeb is destroyed.
void HubWeb::afterWrites(std::function<void()> answer, int waitedMs) {
    constexpr int kPollMs = 10;
    if (hub_.writer().isIdle() || waitedMs >= kWriteWaitMs) {
        answer();
        return;
    }
    QTimer::singleShot(kPollMs, this, [this, answer = std::move(answer), waitedMs]() mutable {
        afterWrites(std::move(answer), waitedMs + kPollMs);
    });
}

// Queues one audit entry for the writer and returns without knowing whether it was stored. Actor,
// target and detail can hold text from the request or from a node, so they are cut to 64, 200 and
// 500 characters to keep one request from storing an entry of arbitrary size.
void HubWeb::audit(const HttpRequest& request, const QString& actor, const QString& action,
                   const QString& target, const QString& outcome, const QString& detail) {
    IngestBatch batch;
    batch.audits.append({hub_.now(), actor.left(64), request.peer, action, target.left(200),
                         outcome, detail.left(500)});
    hub_.writer().submit(std::move(batch));
}

// Identifies the caller by bearer token or by session cookie, and gives nullopt when neither
// holds. The users file is reloaded first if it changed, so a removed user or a new role takes
// effect on the next request without a restart.
std::optional<HubWeb::Caller> HubWeb::callerOf(const HttpRequest& request) {
    users_.reloadIfChanged();
    const QByteArray authorization = request.header("authorization");
    // A Bearer header settles the matter: when its token is unknown the request fails, even if it
    // also carries a valid cookie. mid(7) skips "Bearer " with its space. The caller gets
    // bySession false and an empty session id and CSRF token, which later makes refuseChange turn
    // down its POSTs.
    if (authorization.startsWith("Bearer ")) {
        const std::optional<UserStore::User> user =
            users_.userOfToken(authorization.mid(7).trimmed());
        if (!user) {
            return std::nullopt;
        }
        return Caller{user->name, user->role, false, {}, {}};
    }
    const QByteArray id = request.cookie(kCookie);
    const std::optional<SessionStore::Session> s = sessions_.find(id);
    if (!s) {
        return std::nullopt;
    }
    // A user removed or given another role since the login: the file decides.
    const std::optional<UserStore::User> user = users_.user(s->user);
    // The user is gone from the file, so all of that user's sessions are ended, not just the one
    // this request named.
    if (!user) {
        sessions_.removeUser(s->user);
        return std::nullopt;
    }
    // The role comes from the users file, not from the session, which still holds the role given
    // at login.
    return Caller{user->name, user->role, true, id, s->csrf};
}

// Holds the checks a POST must pass before any handler sees it, and gives the refusal to send, or
// nullopt to go on. The role isn't looked at here; handlers such as allOff and acknowledge check
// that themselves.
std::optional<HttpResponse> HubWeb::refuseChange(const HttpRequest& request, const Caller& caller) {
    if (!caller.bySession) {
        return HttpResponse::Error(403,
                                   QStringLiteral("tokens only read; log in to change anything"));
    }
    // A browser attaches the cookie to a request by itself, but the token has to be put into the
    // header by a page that got it from the login, me or lab answer. Having it shows that the
    // request comes from the hub's own page.
    if (!SessionStore::SameSecret(request.header("x-csrf-token"), caller.csrf)) {
        return HttpResponse::Error(403,
                                   QStringLiteral("the request lacks this session's CSRF token"));
    }
    const QByteArray origin = request.header("origin");
    if (!origin.isEmpty() && origin != "https://" + request.header("host")) {
        return HttpResponse::Error(403, QStringLiteral("the request comes from another site"));
    }
    // An HTML form can't send this content type, and a script on another site needs a CORS
    // preflight to do so. Matching only the start lets "application/json; charset=utf-8" through.
    if (!request.header("content-type").startsWith("application/json")) {
        return HttpResponse::Error(415, QStringLiteral("changes are sent as application/json"));
    }
    return std::nullopt;
}

// Describes the caller to the page. The CSRF token is included for sessions only; a token caller
// has none and couldn't use it, since its changes are refused.
QJsonObject HubWeb::me(const Caller& caller) const {
    QJsonObject o{{QStringLiteral("user"), caller.user},
                  {QStringLiteral("role"), UserStore::RoleName(caller.role)},
                  {QStringLiteral("mayOperate"), AtLeast(caller.role, UserStore::Role::Operator)}};
    if (caller.bySession) {
        o.insert(QStringLiteral("csrf"), QString::fromLatin1(caller.csrf));
    }
    return o;
}

// Routes by path, testing exact pages before prefixes. Pages and static files go out without a
// login, since the login page must load for someone who has no session yet; everything under /api/
// is left to handleApi.
void HubWeb::handle(const HttpRequest& request, const HttpReply& reply) {
    const QString path = request.path;
    // Rejected before routing, so the handlers below can treat '/' as the only separator.
    if (path.contains(QChar(0)) || path.contains(u'\\')) {
        reply.send(HttpResponse::Error(400, QStringLiteral("not a path")));
        return;
    }
    if (path == QLatin1String("/") || path == QLatin1String("/index.html")) {
        reply.send(staticFile(request, QStringLiteral("index.html")));
        return;
    }
    if (path == QLatin1String("/login")) {
        reply.send(staticFile(request, QStringLiteral("login.html")));
        return;
    }
    if (path == QLatin1String("/board")) {
        reply.send(staticFile(request, QStringLiteral("board.html")));
        return;
    }
    if (path.startsWith(QLatin1String("/static/"))) {
        // Drops the 8 characters of "/static/", so "/static/css/a.css" is looked up as
        // "css/a.css".
        const QString relative = path.mid(8);
        // Only names the folder held at start; ".." is never one of them.
        if (relative.split(u'/').contains(QStringLiteral("..")) || request.method == "POST") {
            reply.send(HttpResponse::Error(404, QStringLiteral("no such file")));
            return;
        }
        reply.send(staticFile(request, relative));
        return;
    }
    if (path.startsWith(QLatin1String("/api/"))) {
        // Drops the 5 characters of "/api/": "/api/boards/n1/b2/history" becomes boards, n1, b2,
        // history. Empty parts are kept, so "/api/me/" splits into "me" and "" and does not match
        // "me".
        const QStringList parts = path.mid(5).split(u'/');
        handleApi(request, reply, parts);
        return;
    }
    reply.send(HttpResponse::Error(404, QStringLiteral("no such page")));
}

// Answers from the loaded files by name, and never builds a path on disk from the request.
HttpResponse HubWeb::staticFile(const HttpRequest& request, const QString& relative) {
    const StaticFiles::File* file = files_.find(relative);
    if (!file) {
        return HttpResponse::Error(404, QStringLiteral("no such file"));
    }
    // The browser already has this content, so a 304 without a body is enough. The comparison is
    // with the whole header value; a header that lists several tags gets the full file again.
    if (request.header("if-none-match") == file->etag) {
        HttpResponse r;
        r.status = 304;
        r.addHeader("ETag", file->etag);
        return r;
    }
    HttpResponse r;
    r.contentType = file->type;
    r.body = file->content;
    r.addHeader("ETag", file->etag);
    // no-cache lets the browser keep the file but makes it ask again before each use. That
    // question carries the ETag, so a changed file shows at once and an unchanged one costs only a
    // 304.
    r.addHeader("Cache-Control", "no-cache");
    return r;
}

// Dispatches an API request in a fixed order: login, then who is calling, then the checks on
// changes, then the resource. A new route placed below them inherits these checks, but has to test
// the role itself. Any method other than POST is treated as a read, so a route that changes
// something must require post.
void HubWeb::handleApi(const HttpRequest& request, const HttpReply& reply,
                       const QStringList& parts) {
    const bool post = request.method == "POST";
    // Comes before callerOf because someone logging in has no identity yet.
    if (parts == QStringList{QStringLiteral("login")}) {
        if (!post) {
            reply.send(HttpResponse::Error(405, QStringLiteral("log in with POST")));
            return;
        }
        login(request, reply);
        return;
    }
    const std::optional<Caller> caller = callerOf(request);
    if (!caller) {
        HttpResponse r = HttpResponse::Error(401, QStringLiteral("log in first"));
        r.addHeader("WWW-Authenticate", "Bearer");
        reply.send(r);
        return;
    }
    // Refused changes are recorded with the reason, taken from the body of the very response the
    // caller receives.
    if (post) {
        if (const std::optional<HttpResponse> refusal = refuseChange(request, *caller)) {
            audit(request, caller->user, QStringLiteral("refused"), request.path,
                  QStringLiteral("refused"), QString::fromUtf8(refusal->body));
            reply.send(*refusal);
            return;
        }
    }
    const qsizetype n = parts.size();
    const QString first = parts.value(0);
    if (!post) {
        if (parts == QStringList{QStringLiteral("me")}) {
            reply.send(Ok(me(*caller)));
            return;
        }
        // The lab's state, the caller and the broker's state go out in one answer, so a page can
        // draw itself from a single request.
        if (parts == QStringList{QStringLiteral("lab")}) {
            QJsonObject lab = hub_.model().labJson();
            lab.insert(QStringLiteral("me"), me(*caller));
            lab.insert(QStringLiteral("broker"), hub_.mqtt().isConnected());
            reply.send(Ok(lab));
            return;
        }
        // Turns the connection into a live feed that outlasts this call. The session id, user and
        // token are copied because the request and caller end with it.
        if (parts == QStringList{QStringLiteral("live")}) {
            const QByteArray id = caller->sessionId;
            const QString user = caller->user;
            const QByteArray token = request.header("authorization");
            if (!reply.startStream()) {
                return;
            }
            // Lets the live stream ask again later whether its listener may still listen. It
            // builds a request holding only the original credential and runs callerOf on it, so an
            // expired session, a removed user or a withdrawn token is judged as for any new
            // request.
            auto stillValid = [this, id, token] {
                HttpRequest probe;
                if (!token.isEmpty()) {
                    probe.headers.insert("authorization", token);
                } else {
                    probe.headers.insert("cookie", QByteArray(kCookie) + '=' + id);
                }
                return callerOf(probe).has_value();
            };
            if (!live_->add(reply.connection(), user, stillValid)) {
                reply.connection()->close();
            }
            return;
        }
        if (parts == QStringList{QStringLiteral("audit")}) {
            if (!AtLeast(caller->role, UserStore::Role::Admin)) {
                reply.send(
                    HttpResponse::Error(403, QStringLiteral("the audit record is for admins")));
                return;
            }
            bool ok = true;
            const qint64 from =
                QueryNumber(request, "from", 0, 0, std::numeric_limits<qint64>::max(), &ok);
            const int limit = int(QueryNumber(request, "limit", 200, 1, 5000, &ok));
            if (!ok) {
                reply.send(HttpResponse::Error(400, QStringLiteral("from and limit are numbers")));
                return;
            }
            // Hands what the ingest side still holds to the writer first, so that the wait below
            // covers it too.
            hub_.ingest().flush();
            // The record as of this request, what waits for the writer included;
            // the server goes on serving meanwhile.
            afterWrites([this, reply, from, limit] {
                QJsonArray entries;
                for (const AuditEntry& a : hub_.reader().auditLog(from, limit)) {
                    // Times become doubles because JSON numbers are doubles in the browser;
                    // milliseconds since 1970 are far below 2^53 and stay exact.
                    entries.append(QJsonObject{{"t", double(a.tMs)},
                                               {"actor", a.actor},
                                               {"peer", a.peer},
                                               {"action", a.action},
                                               {"target", a.target},
                                               {"outcome", a.outcome},
                                               {"detail", a.detail}});
                }
                reply.send(Ok({{QStringLiteral("audit"), entries}}));
            });
            return;
        }
    }
    // Like the audit record, this is for admins and waits for pending writes. It stands outside
    // the block for reads, so it needs its own test for !post.
    if (parts == QStringList{QStringLiteral("alerts")} && !post) {
        if (!AtLeast(caller->role, UserStore::Role::Admin)) {
            reply.send(HttpResponse::Error(403, QStringLiteral("the alerts record is for admins")));
            return;
        }
        bool ok = true;
        const qint64 from =
            QueryNumber(request, "from", 0, 0, std::numeric_limits<qint64>::max(), &ok);
        const int limit = int(QueryNumber(request, "limit", 200, 1, 5000, &ok));
        if (!ok) {
            reply.send(HttpResponse::Error(400, QStringLiteral("from and limit are numbers")));
            return;
        }
        afterWrites([this, reply, from, limit] {
            QJsonArray entries;
            for (const AlertRecord& a : hub_.reader().alertLog(from, limit)) {
                entries.append(QJsonObject{{"t", double(a.tMs)},
                                           {"rule", a.rule},
                                           {"kind", a.kind},
                                           {"node", a.node},
                                           {"board", a.board},
                                           {"subject", a.subject},
                                           {"channel", a.channel},
                                           {"target", a.target},
                                           {"outcome", a.outcome},
                                           {"detail", a.detail}});
            }
            reply.send(Ok({{QStringLiteral("alerts"), entries}}));
        });
        return;
    }
    if (first == QLatin1String("logout") && n == 1 && post) {
        logout(request, reply, *caller);
        return;
    }
    // boards/<node>/<board>[/history|/events|/all-off|/alarms/<alarm>/acknowledge]
    if (first == QLatin1String("boards") && n >= 3) {
        const QString node = parts[1];
        const QString board = parts[2];
        // Both names must be well formed and the board known to the model, so the handlers below
        // can count on an existing board. A path that matches none of them, or has the wrong
        // method, falls through to the final 404.
        if (!LabTopic::IsName(node) || !LabTopic::IsName(board) ||
            !hub_.model().hasBoard(node, board)) {
            reply.send(HttpResponse::Error(404, QStringLiteral("no such board")));
            return;
        }
        if (n == 3 && !post) {
            reply.send(boardPage(node, board));
            return;
        }
        if (n == 4 && parts[3] == QLatin1String("history") && !post) {
            reply.send(history(request, node, board));
            return;
        }
        if (n == 4 && parts[3] == QLatin1String("events") && !post) {
            reply.send(events(request, node, board));
            return;
        }
        if (n == 4 && parts[3] == QLatin1String("all-off") && post) {
            allOff(request, reply, *caller, node, board);
            return;
        }
        if (n == 6 && parts[3] == QLatin1String("alarms") &&
            parts[5] == QLatin1String("acknowledge") && post) {
            acknowledge(request, reply, *caller, node, board, parts[4]);
            return;
        }
    }
    // Switches off every board of a node; the empty board name passed to allOff stands for the
    // whole node.
    if (first == QLatin1String("nodes") && n == 3 && parts[2] == QLatin1String("all-off") && post) {
        const QString node = parts[1];
        if (!LabTopic::IsName(node) || !hub_.model().hasNode(node)) {
            reply.send(HttpResponse::Error(404, QStringLiteral("no such node")));
            return;
        }
        allOff(request, reply, *caller, node, {});
        return;
    }
    reply.send(HttpResponse::Error(404, QStringLiteral("no such resource")));
}

// Checks a password without blocking the server and, if it is right, opens a session. Cheap
// refusals come first, then the limiter, then the cap on waiting checks, so a costly hash starts
// only for a request that passed them all.
void HubWeb::login(const HttpRequest& request, const HttpReply& reply) {
    // login never goes through refuseChange, so it repeats the origin and content type checks.
    // There is no CSRF token to ask for, as that comes with the session.
    const QByteArray origin = request.header("origin");
    if (!origin.isEmpty() && origin != "https://" + request.header("host")) {
        reply.send(HttpResponse::Error(403, QStringLiteral("the login comes from another site")));
        return;
    }
    if (!request.header("content-type").startsWith("application/json")) {
        reply.send(HttpResponse::Error(415, QStringLiteral("log in with application/json")));
        return;
    }
    // A body that isn't a JSON object gives an empty name and password and goes on like any other
    // login attempt.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString name = body.value(QStringLiteral("user")).toString();
    const QByteArray password = body.value(QStringLiteral("password")).toString().toUtf8();
    const qint64 wait = limiter_.retryAfterMs(request.peer, name);
    if (wait > 0) {
        HttpResponse r =
            HttpResponse::Error(429, QStringLiteral("too many failed logins; wait and try again"));
        // Retry-After is in whole seconds, rounded up so that the client doesn't return too early:
        // 1500 ms gives 2, and 1 ms gives 1 rather than 0.
        r.addHeader("Retry-After", QByteArray::number((wait + 999) / 1000));
        audit(request, name, QStringLiteral("login"), name, QStringLiteral("limited"));
        reply.send(r);
        return;
    }
    // checking_ counts the running checks and the queued ones. At four times the pool's size new
    // logins are turned away, which bounds both the queue and the wait.
    if (checking_ >= kMaxPasswordChecks * 4) {
        reply.send(HttpResponse::Error(503, QStringLiteral("too many logins at once; try again")));
        return;
    }
    users_.reloadIfChanged();
    const std::optional<UserStore::User> user = users_.user(name);
    // An unknown name goes on with an empty hash instead of being refused here, and ends in the
    // same 401 text as a wrong password, so the answer doesn't tell which names exist.
    const QByteArray hash = user ? user->hash : QByteArray();
    ++checking_;
    // Argon2id takes its while on a thread of its own; the answer comes back here.
    auto result = std::make_shared<bool>(false);
    // The check can outlive both this call and the HubWeb, so the job captures copies and a
    // QPointer, never this or the request reference. The worker only computes the result; users_,
    // limiter_, sessions_ and checking_ are left to the queued part below.
    QPointer<HubWeb> self(this);
    const HttpRequest copy = request;
    checks_.start([self, result, hash, password, reply, copy, name] {
        *result = UserStore::VerifyPassword(hash, password);
        // Queued on qApp rather than on the HubWeb, so the call has a living receiver even if the
        // HubWeb went away during the check; the test of self then ends it.
        QMetaObject::invokeMethod(
            qApp,
            [self, result, reply, copy, name] {
                if (!self) {
                    return;
                }
                HubWeb& web = *self;
                --web.checking_;
                // Looked up again because the users file may have been reloaded during the check.
                // A user removed meanwhile is refused even with the right password, and a new role
                // is the one the session gets.
                const std::optional<UserStore::User> u = web.users_.user(name);
                if (!*result || !u) {
                    web.limiter_.failed(copy.peer, name);
                    web.audit(copy, name, QStringLiteral("login"), name, QStringLiteral("failed"));
                    reply.send(
                        HttpResponse::Error(401, QStringLiteral("wrong user name or password")));
                    return;
                }
                web.limiter_.succeeded(copy.peer);
                const QByteArray id = web.sessions_.create(u->name, u->role);
                // The new session is read back for its CSRF token, so the page can send changes
                // straight after this answer.
                const std::optional<SessionStore::Session> s = web.sessions_.find(id);
                web.audit(copy, u->name, QStringLiteral("login"), u->name, QStringLiteral("ok"));
                HttpResponse r = Ok(web.me({u->name, u->role, true, id, s->csrf}));
                // HttpOnly keeps scripts from reading the id, and SameSite=Strict keeps the
                // browser from sending it with requests from other sites. Max-Age is the longest
                // session life in seconds, so 12 hours give 43200; the server's idle limit can end
                // the session sooner.
                r.addHeader("Set-Cookie",
                            QByteArray(kCookie) + '=' + id +
                                "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" +
                                QByteArray::number(web.hub_.config().sessionMaxHours * 3600));
                reply.send(r);
            },
            Qt::QueuedConnection);
    });
}

// Ends the session on the server, which is what makes the id useless; clearing the cookie only
// tidies the browser. refuseChange has already turned token callers away, so the caller has a
// session id here.
void HubWeb::logout(const HttpRequest& request, const HttpReply& reply, const Caller& caller) {
    sessions_.remove(caller.sessionId);
    audit(request, caller.user, QStringLiteral("logout"), caller.user, QStringLiteral("ok"));
    HttpResponse r = Ok({{QStringLiteral("loggedOut"), true}});
    // Max-Age=0 makes the browser delete the cookie. Name and Path must match those set at login,
    // or the browser would treat it as a different cookie and keep the old one.
    r.addHeader("Set-Cookie",
                QByteArray(kCookie) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    reply.send(r);
}

// Sends the all-off command to one board, or to each board of the node when board is empty, and
// answers once when the last reply is in. Viewers are refused and the attempt is audited; the
// whole run makes a single audit entry with each board's result in its detail.
void HubWeb::allOff(const HttpRequest& request, const HttpReply& reply, const Caller& caller,
                    const QString& node, const QString& board) {
    const QString target = board.isEmpty() ? node : node + u'/' + board;
    if (!AtLeast(caller.role, UserStore::Role::Operator)) {
        audit(request, caller.user, QString::fromLatin1(NodeMethods::kAllOff), target,
              QStringLiteral("refused"), QStringLiteral("a viewer may not switch anything"));
        reply.send(HttpResponse::Error(403, QStringLiteral("only operators switch boards off")));
        return;
    }
    const QStringList boards = board.isEmpty() ? hub_.model().boardsOf(node) : QStringList{board};
    if (boards.isEmpty()) {
        reply.send(HttpResponse::Error(404, QStringLiteral("the node has no boards")));
        return;
    }
    // Shared by the callbacks of all boards and kept alive by them after allOff returns.
    struct Gather {
        QJsonArray results;
        int waiting = 0;
        bool allDone = true;
        RemoteCommands::Reply::Outcome worst = RemoteCommands::Reply::Outcome::Done;
    };
    auto gather = std::make_shared<Gather>();
    // Set to the full count before the first command goes out. If it were counted up in the loop,
    // a reply arriving during send could bring it to 0 and answer the request before the other
    // boards were asked.
    gather->waiting = int(boards.size());
    QPointer<HubWeb> self(this);
    for (const QString& b : boards) {
        hub_.commands().send(
            node, b, caller.user, QString::fromLatin1(NodeMethods::kAllOff), {},
            [self, gather, reply, request, caller, node, b,
             target](const RemoteCommands::Reply& r) {
                // Results are added as replies arrive, which need not be the order of the boards,
                // so each one carries its board's name.
                gather->results.append(
                    QJsonObject{{"board", b},
                                {"outcome", RemoteCommands::OutcomeName(r.outcome)},
                                {"message", r.message}});
                if (r.outcome != RemoteCommands::Reply::Outcome::Done) {
                    gather->allDone = false;
                    gather->worst = r.outcome;
                }
                // Only the callback that brings the count to 0 goes on. With three boards, the
                // first two replies leave 2 and 1 and return, and the third audits and answers.
                if (--gather->waiting > 0 || !self) {
                    return;
                }
                const QString outcome = gather->allDone
                                            ? QStringLiteral("done")
                                            : RemoteCommands::OutcomeName(gather->worst);
                self->audit(request, caller.user, QString::fromLatin1(NodeMethods::kAllOff), target,
                            outcome,
                            QString::fromUtf8(
                                QJsonDocument(gather->results).toJson(QJsonDocument::Compact)));
                reply.send(HttpResponse::Json(
                    ReplyStatus(gather->worst),
                    Compact({{"outcome", outcome}, {"boards", gather->results}})));
            });
    }
}

// Sends an alarm's acknowledgement to the node and answers when its reply comes. handleApi has
// checked the node and board but not the alarm, so its name is checked here before it goes into
// the command.
void HubWeb::acknowledge(const HttpRequest& request, const HttpReply& reply, const Caller& caller,
                         const QString& node, const QString& board, const QString& alarm) {
    const QString target = node + u'/' + board + u'/' + alarm;
    const QString method = QString::fromLatin1(NodeMethods::kAcknowledgeAlarm);
    if (!AtLeast(caller.role, UserStore::Role::Operator)) {
        audit(request, caller.user, method, target, QStringLiteral("refused"),
              QStringLiteral("a viewer may not acknowledge alarms"));
        reply.send(HttpResponse::Error(403, QStringLiteral("only operators acknowledge alarms")));
        return;
    }
    if (!LabTopic::IsName(alarm)) {
        reply.send(HttpResponse::Error(400, QStringLiteral("not an alarm's name")));
        return;
    }
    QPointer<HubWeb> self(this);
    hub_.commands().send(
        node, board, caller.user, method, NodeMethods::AcknowledgeParams(alarm),
        [self, reply, request, caller, method, target](const RemoteCommands::Reply& r) {
            // The reply may come after the HubWeb is gone; then there is nothing left to audit
            // with, and no answer is sent.
            if (!self) {
                return;
            }
            const QString outcome = RemoteCommands::OutcomeName(r.outcome);
            self->audit(request, caller.user, method, target, outcome, r.message);
            reply.send(HttpResponse::Json(ReplyStatus(r.outcome),
                                          Compact({{"outcome", outcome}, {"message", r.message}})));
        });
}

// Adds to the model's view of the board what its page needs: quantity names, units and whether the
// node is online.
HttpResponse HubWeb::boardPage(const QString& node, const QString& board) {
    QJsonObject o = hub_.model().boardJson(node, board);
    // The union of stored and current names: the store knows quantities that have no value at the
    // moment, and the model knows new ones not yet written. The set removes duplicates but has no
    // order, so the names are sorted to keep the list the same between requests.
    QSet<QString> names;
    for (const QString& q : hub_.reader().quantities(node, board)) {
        names.insert(q);
    }
    for (const QString& q : o.value(QStringLiteral("values")).toObject().keys()) {
        names.insert(q);
    }
    QStringList sorted = names.values();
    sorted.sort();
    o.insert(QStringLiteral("quantities"), QJsonArray::fromStringList(sorted));
    o.insert(QStringLiteral("units"), hub_.model().unitsJson());
    const LabModel::Node* n = hub_.model().node(node);
    // A node the model doesn't know counts as offline.
    o.insert(QStringLiteral("online"), n && n->online);
    return Ok(o);
}

HttpResponse HubWeb::history(const HttpRequest& request, const QString& node,
                             const QString& board) {
    // Decoded fully because the default form leaves some escapes in place, such as %25 for a
    // percent sign, and the name would then not match the stored one.
    const QString quantity =
        request.query.queryItemValue(QStringLiteral("quantity"), QUrl::FullyDecoded);
    const qint64 now = hub_.now();
    bool ok = true;
    // to is read first because the default and upper bound of from depend on it. With to at
    // 10'000'000, from defaults to 6'400'000, one hour earlier, and may be at most 9'999'999, so
    // an empty or reversed range is refused. to may lie up to a day after now.
    const qint64 to = QueryNumber(request, "to", now, 0, now + 86'400'000, &ok);
    const qint64 from = QueryNumber(request, "from", to - 3'600'000, 0, to - 1, &ok);
    const int points = int(QueryNumber(request, "points", 1000, 1, kMaxPoints, &ok));
    if (!ok || quantity.isEmpty() || quantity.size() > 64 || to - from > kMaxRangeMs) {
        return HttpResponse::Error(400, QStringLiteral("history wants quantity, from < to (ms, at "
                                                       "most 400 days apart) and points 1-5000"));
    }
    // What was heard in the last moments goes to the writer now; the page
    // has it from the live feed anyway.
    hub_.ingest().flush();
    const HubStore::History h = hub_.reader().history(node, board, quantity, from, to, points);
    // The points go out as parallel arrays: index i in t, min, max, mean and count describes the
    // same point. This spares repeating the key names for up to 5000 points.
    QJsonArray t, mn, mx, mean, count;
    for (const HubStore::HistoryPoint& p : h.points) {
        t.append(double(p.tMs));
        mn.append(p.min);
        mx.append(p.max);
        mean.append(p.mean);
        count.append(double(p.count));
    }
    // step is the spacing of the points returned, and bucket the width of the stored buckets they
    // were read from, with 0 meaning the values themselves.
    return Ok({{"node", node},
               {"board", board},
               {"quantity", quantity},
               {"unit", hub_.model().unitsJson().value(quantity)},
               {"from", double(from)},
               {"to", double(to)},
               {"step", double(h.stepMs)},
               {"bucket", double(h.sourceWidthMs)},
               {"t", t},
               {"min", mn},
               {"max", mx},
               {"mean", mean},
               {"count", count}});
}

// Lists a board's stored events between from and to, by default from the beginning up to now, at
// most 100 unless limit says otherwise.
HttpResponse HubWeb::events(const HttpRequest& request, const QString& node, const QString& board) {
    const qint64 now = hub_.now();
    bool ok = true;
    const qint64 to =
        QueryNumber(request, "to", now + 1, 0, std::numeric_limits<qint64>::max(), &ok);
    const qint64 from = QueryNumber(request, "from", 0, 0, std::numeric_limits<qint64>::max(), &ok);
    const int limit = int(QueryNumber(request, "limit", 100, 1, 1000, &ok));
    if (!ok) {
        return HttpResponse::Error(400,
                                   QStringLiteral("events wants from, to (ms) and limit 1-1000"));
    }
    // Passes events still held by the ingest side to the writer. The read follows at once, without
    // afterWrites, so the list is what the reader finds at that moment.
    hub_.ingest().flush();
    QJsonArray list;
    for (const HubStore::StoredEvent& e : hub_.reader().events(node, board, from, to, limit)) {
        // Uses the model's own formatter, so events have the same JSON shape wherever EventJson is
        // used.
        list.append(LabModel::EventJson({e.tMs, e.kind, e.body}));
    }
    return Ok({{"node", node}, {"board", board}, {"events", list}});
}
