#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>

#include <memory>
#include <optional>

#include "hub/HttpConnection.h"
#include "hub/LoginLimiter.h"
#include "hub/SessionStore.h"
#include "hub/StaticFiles.h"
#include "hub/UserStore.h"

class HttpServer;
class HubService;
class LiveStream;

// The lab view over HTTPS: the pages, the JSON they read (the same is the
// read API for scripts with a token), the live feed, the logins, and the
// changes an operator may make, each checked (session, role, CSRF token,
// origin) and audited before it goes to a node in the operator's own name.
class HubWeb : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxPoints = 5000;
    static constexpr qint64 kMaxRangeMs = 400LL * 86'400'000;
    static constexpr int kMaxPasswordChecks = 2;  // Argon2id runs at a time
    static constexpr char kCookie[] = "__Host-pvh_session";

    HubWeb(HubService& hub, QObject* parent = nullptr);
    ~HubWeb() override;

    bool start(QString* error);
    quint16 port() const;

private:
    // Runs answer once the database writer has written what waits, or after
    // kWriteWaitMs at most, polling without holding up the event loop.
    static constexpr int kWriteWaitMs = 2000;
    void afterWrites(std::function<void()> answer, int waitedMs = 0);

    struct Caller {
        QString user;
        UserStore::Role role = UserStore::Role::Viewer;
        bool bySession = false;
        QByteArray sessionId;
        QByteArray csrf;
    };

    void handle(const HttpRequest& request, const HttpReply& reply);
    void handleApi(const HttpRequest& request, const HttpReply& reply, const QStringList& parts);
    std::optional<Caller> callerOf(const HttpRequest& request);
    // The checks of every change: a session (not a token), the CSRF token, the origin, JSON.
    std::optional<HttpResponse> refuseChange(const HttpRequest& request, const Caller& caller);
    void login(const HttpRequest& request, const HttpReply& reply);
    void logout(const HttpRequest& request, const HttpReply& reply, const Caller& caller);
    void allOff(const HttpRequest& request, const HttpReply& reply, const Caller& caller,
                const QString& node, const QString& board);
    void acknowledge(const HttpRequest& request, const HttpReply& reply, const Caller& caller,
                     const QString& node, const QString& board, const QString& alarm);
    HttpResponse history(const HttpRequest& request, const QString& node, const QString& board);
    HttpResponse events(const HttpRequest& request, const QString& node, const QString& board);
    HttpResponse boardPage(const QString& node, const QString& board);
    HttpResponse staticFile(const HttpRequest& request, const QString& relative);
    void audit(const HttpRequest& request, const QString& actor, const QString& action,
               const QString& target, const QString& outcome, const QString& detail = {});
    QJsonObject me(const Caller& caller) const;

    HubService& hub_;
    UserStore users_;
    SessionStore sessions_;
    LoginLimiter limiter_;
    StaticFiles files_;
    std::unique_ptr<LiveStream> live_;
    std::unique_ptr<HttpServer> server_;
    QThreadPool checks_;
    int checking_ = 0;
};
