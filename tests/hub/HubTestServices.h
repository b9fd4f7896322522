#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// The real services the hub's tests talk to, each started by the test on
// loopback or a Unix socket in a folder of its own, and stopped with it.
namespace HubTest {

// A port nobody listens on right now.
quint16 FreePort();
bool RunningAsRoot();

// Debian's Mosquitto with a configuration made here. As root it is told to
// stay root: dropping to "mosquitto" it could not read this folder.
class Mosquitto {
public:
    Mosquitto();
    ~Mosquitto();
    // `extra` lines go into the listener's configuration (passwords, ACL, ...).
    bool start(QString* error, const QString& extra = {});
    void stop();  // SIGKILL: a broker that vanishes
    bool restart(QString* error);
    quint16 port() const { return port_; }
    QString folder() const { return dir_.path(); }
    QString log() const;

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    QString extra_;
    std::unique_ptr<QProcess> process_;
};

// A PostgreSQL cluster of its own (initdb, pg_ctl) listening only on a Unix
// socket in its folder. PostgreSQL does not run as root: as root the test
// runs it as the "postgres" account.
class Postgres {
public:
    Postgres();
    ~Postgres();
    bool start(QString* error);
    void stop();
    // A new empty database, as the hub's --db address.
    QString createDatabase(const QString& name, QString* error);
    QString socketFolder() const { return dir_.path(); }

private:
    bool run(const QString& program, const QStringList& args, QString* error,
             int timeoutMs = 60000);
    QTemporaryDir dir_;
    QString binDir_;
    bool started_ = false;
};

}  // namespace HubTest
