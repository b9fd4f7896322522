/*
 * Runs a real mosquitto broker and a real PostgreSQL server as child processes for the tests. Each
 * keeps its configuration, data and logs in its own dir_ and is stopped by its destructor. The
 * broker listens on a loopback port, the database on a Unix socket inside dir_. Failures come back
 * as false or an empty string with the reason in *error, and running as root changes how both
 * servers are launched.
 */
#include "HubTestServices.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace HubTest {

// Port 0 lets the system pick an unused port. The listener closes on return, which leaves the
// number for the broker to bind.
quint16 FreePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool RunningAsRoot() {
    return ::geteuid() == 0;
}

Mosquitto::Mosquitto() = default;

Mosquitto::~Mosquitto() {
    stop();
}

bool Mosquitto::start(QString* error, const QString& extra) {
    // Chosen once and then kept, so clients find the broker at the same port after restart().
    if (port_ == 0) {
        port_ = FreePort();
    }
    extra_ = extra;
    QFile conf(dir_.filePath(QStringLiteral("mosquitto.conf")));
    if (!conf.open(QIODevice::WriteOnly)) {
        *error = conf.errorString();
        return false;
    }
    QString text = QStringLiteral(
                       "per_listener_settings false\npersistence false\n"
                       "log_dest file %1\nlog_type all\n")
                       .arg(dir_.filePath(QStringLiteral("mosquitto.log")));
    // Started as root, mosquitto would switch to an unprivileged account, which may have no access
    // to the log in dir_.
    if (RunningAsRoot()) {
        text += QStringLiteral("user root\n");
    }
    text += QStringLiteral("listener %1 127.0.0.1\n").arg(port_);
    // extra takes the place of the anonymous access line, so a caller who passes settings must
    // also say who may connect.
    text += extra.isEmpty() ? QStringLiteral("allow_anonymous true\n") : extra + u'\n';
    conf.write(text.toUtf8());
    // Closing flushes the text to disk before mosquitto reads it.
    conf.close();
    process_ = std::make_unique<QProcess>();
    process_->setStandardOutputFile(dir_.filePath(QStringLiteral("mosquitto.out")),
                                    QIODevice::Append);
    process_->setStandardErrorFile(dir_.filePath(QStringLiteral("mosquitto.out")),
                                   QIODevice::Append);
    process_->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
    if (!process_->waitForStarted(5000)) {
        *error = QStringLiteral("mosquitto did not start: ") + process_->errorString();
        return false;
    }
    // A started process need not be listening yet, so the port is probed until a connection
    // succeeds. The loop ends early if the process exits, for example over a rejected setting.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port_);
        if (probe.waitForConnected(200)) {
            return true;
        }
        if (process_->state() != QProcess::Running) {
            break;
        }
        QThread::msleep(50);
    }
    *error = QStringLiteral("mosquitto does not listen: ") + log();
    return false;
}

// Kills without an orderly shutdown; a second call, or one before start(), does nothing harmful.
void Mosquitto::stop() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    process_.reset();
}

// With persistence off, the new broker has no retained messages or sessions from before.
bool Mosquitto::restart(QString* error) {
    stop();
    return start(error, extra_);
}

QString Mosquitto::log() const {
    QFile f(dir_.filePath(QStringLiteral("mosquitto.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
}

Postgres::Postgres() {
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Compares as numbers because by name 16 sorts before 9; the last entry is then the highest
    // version. Names that are not whole numbers count as 0 and go to the front.
    std::sort(found.begin(), found.end(),
              [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    if (!found.isEmpty()) {
        binDir_ = versions.filePath(found.last() + QStringLiteral("/bin"));
    }
}

Postgres::~Postgres() {
    stop();
}

bool Postgres::run(const QString& program, const QStringList& args, QString* error, int timeoutMs) {
    QProcess p;
    // Puts error output into the same stream that readAll() copies into *error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(dir_.path());
    const QString path = QDir(binDir_).filePath(program);
    // PostgreSQL refuses to run as root, so its programs run under the postgres account. The
    // double dash keeps runuser from taking their options as its own.
    if (RunningAsRoot()) {
        p.start(QStringLiteral("runuser"),
                QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                            path} +
                    args);
    } else {
        p.start(path, args);
    }
    // A timeout, a crash and a non-zero exit code all count as failure.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

bool Postgres::start(QString* error) {
    if (binDir_.isEmpty()) {
        *error = QStringLiteral("PostgreSQL is not installed (scripts/install-deps.sh)");
        return false;
    }
    if (RunningAsRoot()) {
        // The server's account must own its folder.
        QProcess::execute(QStringLiteral("chown"),
                          {QStringLiteral("postgres:postgres"), dir_.path()});
    }
    const QString data = dir_.filePath(QStringLiteral("data"));
    // Trust authentication lets the superuser role hub connect without a password, as
    // createDatabase does.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), data, QStringLiteral("-A"), QStringLiteral("trust"),
              QStringLiteral("-U"), QStringLiteral("hub"), QStringLiteral("-E"),
              QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
             error)) {
        return false;
    }
    // An empty listen_addresses turns TCP off, and -k puts the socket into dir_. The other
    // settings trade durability for speed, which suits data that lives no longer than a test.
    const QString options = QStringLiteral(
                                "-k %1 -c listen_addresses= -c fsync=off "
                                "-c synchronous_commit=off -c full_page_writes=off")
                                .arg(dir_.path());
    // With -w, pg_ctl returns once the server accepts connections, so createDatabase can follow at
    // once.
    if (!run(
            QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), data, QStringLiteral("-l"), dir_.filePath(QStringLiteral("log")),
             QStringLiteral("-o"), options, QStringLiteral("-w"), QStringLiteral("start")},
            error)) {
        return false;
    }
    // Set after both steps succeed, so stop() has nothing to do after a failed start.
    started_ = true;
    return true;
}

void Postgres::stop() {
    if (!started_) {
        return;
    }
    // Filled by run() but not passed on, since stop() reports nothing.
    QString error;
    run(QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-m"),
         QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
        &error);
    started_ = false;
}

// *error must be empty on entry, because its being empty at the end is what marks success.
QString Postgres::createDatabase(const QString& name, QString* error) {
    const QString connection = QStringLiteral("pg-admin-") + name;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        // libpq takes a host that begins with a slash as the folder of the Unix socket.
        db.setHostName(dir_.path());
        db.setUserName(QStringLiteral("hub"));
        // initdb creates this database, so there is one to connect to before any other exists.
        db.setDatabaseName(QStringLiteral("postgres"));
        if (!db.open()) {
            *error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            // A name made by the test, never from outside: CREATE DATABASE binds nothing.
            if (!q.exec(QStringLiteral("CREATE DATABASE \"%1\"").arg(name))) {
                *error = q.lastError().text();
            }
            db.close();
        }
    }
    // Comes after the inner block, because db and q must be gone before Qt can drop the connection
    // cleanly.
    QSqlDatabase::removeDatabase(connection);
    if (!error->isEmpty()) {
        return {};
    }
    // The host parameter carries the socket folder, and in libpq it overrides the localhost before
    // it.
    return QStringLiteral("postgresql://localhost/%1?host=%2&user=hub").arg(name, dir_.path());
}

}  // namespace HubTest
