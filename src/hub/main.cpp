// pulsaverde-hub: the lab's history and the lab view in a browser.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <pwd.h>
#include <termios.h>
#include <unistd.h>
#include <cstdio>

#include "hub/HubService.h"
#include "hub/HubStore.h"
#include "hub/HubWeb.h"
#include "hub/UserStore.h"
#include "programs/ProcessSignals.h"
#include "settings/Version.h"

namespace {

// Reads up to a newline or the end of the input, returning neither; an empty line or a closed pipe
// gives an empty array. Echo is turned off only on a terminal, and only while the line is read.
QByteArray ReadLineFromStdin(bool echo) {
    termios saved{};
    const bool tty = ::isatty(STDIN_FILENO) == 1;
    if (tty && !echo) {
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    int c = 0;
    // One byte more than kMaxPasswordLength can get in: at 1024 bytes the loop still reads, at
    // 1025 it stops. An overlong line thus comes back longer than the limit instead of cut to a
    // length that would pass for a valid one.
    while ((c = std::getchar()) != EOF && c != '\n' &&
           line.size() <= UserStore::kMaxPasswordLength) {
        line += char(c);
    }
    // A piped line may end in CR LF; the CR would otherwise become part of the password.
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    if (tty && !echo) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    return line;
}

// From a terminal it asks twice, without echo; from a pipe it reads one line.
bool ReadPassword(QByteArray* password) {
    const bool tty = ::isatty(STDIN_FILENO) == 1;
    if (tty) {
        std::fputs("Password: ", stderr);
    }
    *password = ReadLineFromStdin(false);
    if (tty) {
        std::fputs("Again: ", stderr);
        // The first entry is already in *password here, so a caller must not use it after false.
        if (ReadLineFromStdin(false) != *password) {
            std::fputs("The passwords differ.\n", stderr);
            return false;
        }
    }
    return true;
}

// The account the process runs as, by its effective id, for the audit entry. An id with no entry
// in the account database still gives a name: 1000 becomes "uid1000".
QString LocalAccount() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("uid%1").arg(::geteuid());
}

// Records a change to the users file in the hub's database, on a connection opened just for this.
// By then the change is saved, so a database that cannot be opened or migrated gives a warning and
// main still returns 0.
void AuditLocally(const HubConfig& config, const QString& action, const QString& target,
                  const QString& detail) {
    QString error;
    const DatabaseUrl url = DatabaseUrl::Parse(config.database, &error);
    HubStore store(QStringLiteral("admin"));
    if (store.open(url, &error) && store.migrate(&error)) {
        store.audit({QDateTime::currentMSecsSinceEpoch(), LocalAccount(), QStringLiteral("local"),
                     action, target, QStringLiteral("ok"), detail});
    } else {
        std::fprintf(stderr, "warning: not audited: %s\n", qPrintable(error));
    }
}

int Fail(const QString& message) {
    std::fprintf(stderr, "pulsaverde-hub: %s\n", qPrintable(message));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ProcessSignals::IgnoreBrokenPipes();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pulsaverde-hub"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PV_PRODUCT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The lab's hub: keeps every node's history and serves the lab view over HTTPS."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config({"c", "config"}, "Configuration file (JSON).", "file");
    const QCommandLineOption db("db", "A SQLite file or postgresql://user@host/database.", "url");
    const QCommandLineOption broker("broker", "mqtts://host[:port] or mqtt://host[:port].", "url");
    const QCommandLineOption brokerUser("broker-user", "The hub's user on the broker.", "name");
    const QCommandLineOption brokerPassword("broker-password-file", "Its password, first line.",
                                            "file");
    const QCommandLineOption brokerCa("broker-ca", "CA certificates for the broker.", "file");
    const QCommandLineOption listen("listen", "Address and port to serve (default 127.0.0.1:8443).",
                                    "addr:port");
    const QCommandLineOption cert("cert", "TLS certificate chain (PEM).", "file");
    const QCommandLineOption key("key", "TLS private key (PEM).", "file");
    const QCommandLineOption users("users", "The users file.", "file");
    const QCommandLineOption staticDir("static", "The pages' folder.", "dir");
    const QCommandLineOption name("name", "The hub's name (client id, reply topic).", "name");
    const QCommandLineOption addUser("add-user",
                                     "Add a user (or set a user's role and password); the password "
                                     "is read from the terminal or standard input.",
                                     "name");
    const QCommandLineOption role("role", "viewer, operator or admin (with --add-user).", "role");
    const QCommandLineOption removeUser("remove-user", "Remove a user and their tokens.", "name");
    const QCommandLineOption addToken(
        "add-token", "Make a read token for a user (--user) and print it once.", "label");
    const QCommandLineOption tokenUser("user", "The user a token reads as (with --add-token).",
                                       "name");
    parser.addOptions({config, db, broker, brokerUser, brokerPassword, brokerCa, listen, cert, key,
                       users, staticDir, name, addUser, role, removeUser, addToken, tokenUser});
    parser.process(app);

    // The configuration file is read first, the command line goes over it, and applyDefaults runs
    // last on the merged result. With another order the file would overwrite the options.
    HubConfig hubConfig;
    QString error;
    if (parser.isSet(config) && !hubConfig.load(parser.value(config), &error)) {
        return Fail(error);
    }
    // An option not given leaves the file's value: parser.value would return an empty string for
    // it and wipe the field.
    auto take = [&](const QCommandLineOption& o, QString& field) {
        if (parser.isSet(o)) {
            field = parser.value(o);
        }
    };
    take(db, hubConfig.database);
    take(broker, hubConfig.brokerUrl);
    take(brokerUser, hubConfig.brokerUser);
    take(brokerPassword, hubConfig.brokerPasswordFile);
    take(brokerCa, hubConfig.brokerCaFile);
    take(listen, hubConfig.listen);
    take(cert, hubConfig.certFile);
    take(key, hubConfig.keyFile);
    take(users, hubConfig.usersFile);
    take(staticDir, hubConfig.staticDir);
    take(name, hubConfig.name);
    hubConfig.applyDefaults();

    // The user commands change the users file and exit without starting the hub. One runs per
    // call: --add-user goes before --remove-user, and that before --add-token.
    if (parser.isSet(addUser) || parser.isSet(removeUser) || parser.isSet(addToken)) {
        UserStore store(hubConfig.usersFile);
        if (!store.load(&error)) {
            return Fail(error);
        }
        QString action;
        QString target;
        QString detail;
        if (parser.isSet(addUser)) {
            // Checked before the password is asked for, so a missing or mistyped role fails at
            // once. There is no default role.
            const std::optional<UserStore::Role> r = UserStore::ParseRole(parser.value(role));
            if (!r) {
                return Fail(QStringLiteral("--add-user needs --role viewer, operator or admin"));
            }
            QByteArray password;
            if (!ReadPassword(&password)) {
                return 1;
            }
            if (!store.addUser(parser.value(addUser), *r, password, &error)) {
                return Fail(error);
            }
            action = QStringLiteral("addUser");
            target = parser.value(addUser);
            detail = UserStore::RoleName(*r);
        } else if (parser.isSet(removeUser)) {
            if (!store.removeUser(parser.value(removeUser))) {
                return Fail(QStringLiteral("there is no user %1").arg(parser.value(removeUser)));
            }
            action = QStringLiteral("removeUser");
            target = parser.value(removeUser);
        } else {
            const QString token =
                store.addToken(parser.value(tokenUser), parser.value(addToken), &error);
            if (token.isEmpty()) {
                return Fail(error);
            }
            std::printf("%s\n", qPrintable(token));
            // The audit entry names the user and the label, not the token just printed.
            action = QStringLiteral("addToken");
            target = parser.value(tokenUser);
            detail = parser.value(addToken);
        }
        // One save serves all three commands. The audit comes after it, so a save that fails
        // leaves no "ok" entry behind.
        if (!store.save(&error)) {
            return Fail(error);
        }
        AuditLocally(hubConfig, action, target, detail);
        return 0;
    }

    // web is built on hub, so hub comes first and, locals being destroyed in reverse order, goes
    // last.
    HubService hub(hubConfig);
    if (!hub.start(&error)) {
        return Fail(error);
    }
    HubWeb web(hub);
    if (!web.start(&error)) {
        return Fail(error);
    }
    ProcessSignals processSignals;
    // Quitting the event loop lets app.exec return, so a termination request still runs the
    // destructors of web and hub. The connection is made before Watch so that no request goes
    // unheard.
    QObject::connect(&processSignals, &ProcessSignals::terminationRequested, &app,
                     [] { QCoreApplication::quit(); });
    processSignals.Watch();
    std::printf("HUB LISTENING %d\n", int(web.port()));
    // Into a pipe or a file stdout is block buffered: without the flush a program waiting for this
    // line would not see it while the hub runs.
    std::fflush(stdout);
    return app.exec();
}
