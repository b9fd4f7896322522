// How a node may join: the broker's URL (plain only to this computer), the
// names that become topic levels, the password file (the user's own, for
// nobody else's eyes), the options that go together. Each refusal says what
// to do; what is accepted is what the link gets.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "lab/LabConfig.h"
#include "settings/LabSettings.h"

class TestLabConfig : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString File(const QString& name, const QByteArray& text, mode_t mode) {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }

private slots:
    void brokerUrls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("said");  // part of the refusal

        QTest::newRow("tls, default port")
            << "mqtts://broker.lab" << true << "broker.lab" << 8883 << true << "";
        QTest::newRow("tls, own port")
            << "mqtts://broker.lab:18883" << true << "broker.lab" << 18883 << true << "";
        QTest::newRow("tls, upper-case scheme")
            << "MQTTS://broker.lab:8883" << true << "broker.lab" << 8883 << true << "";
        QTest::newRow("plain to 127.0.0.1")
            << "mqtt://127.0.0.1" << true << "127.0.0.1" << 1883 << false << "";
        QTest::newRow("plain to 127.1.2.3")
            << "mqtt://127.1.2.3:1884" << true << "127.1.2.3" << 1884 << false << "";
        QTest::newRow("plain to localhost")
            << "mqtt://localhost:1883" << true << "localhost" << 1883 << false << "";
        QTest::newRow("plain to ::1")
            << "mqtt://[::1]:1883" << true << "::1" << 1883 << false << "";
        QTest::newRow("plain to ::1 written long")
            << "mqtt://[0:0:0:0:0:0:0:1]:1883" << true << "::1" << 1883 << false << "";
        QTest::newRow("plain across the network")
            << "mqtt://192.168.1.10:1883" << false << "" << 0 << false << "only to this computer";
        QTest::newRow("plain to a name")
            << "mqtt://broker.lab" << false << "" << 0 << false << "only to this computer";
        QTest::newRow("plain to a name that starts like loopback")
            << "mqtt://127.0.0.1.evil.example" << false << "" << 0 << false
            << "only to this computer";
        QTest::newRow("plain to 127 with a fifth part")
            << "mqtt://127.0.0.1.5" << false << "" << 0 << false << "only to this computer";
        QTest::newRow("a password in the URL") << "mqtts://node:secret@broker.lab" << false << ""
                                               << 0 << false << "--lab-password-file";
        QTest::newRow("a user in the URL")
            << "mqtts://node@broker.lab" << false << "" << 0 << false << "--lab-user";
        QTest::newRow("a path") << "mqtts://broker.lab/x" << false << "" << 0 << false
                                << "nothing after";
        QTest::newRow("a query") << "mqtts://broker.lab?x=1" << false << "" << 0 << false
                                 << "nothing after";
        QTest::newRow("another scheme")
            << "https://broker.lab" << false << "" << 0 << false << "mqtts://host:8883";
        QTest::newRow("no host") << "mqtts://:8883" << false << "" << 0 << false
                                 << "mqtts://host:8883";
        QTest::newRow("empty") << "" << false << "" << 0 << false << "mqtts://host:8883";
    }
    void brokerUrls() {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, tls);
        QFETCH(QString, said);
        LabOptions options;
        QString error;
        QCOMPARE(LabConfig::ParseBroker(url, options, &error), accepted);
        if (accepted) {
            QCOMPARE(options.host, host);
            QCOMPARE(int(options.port), port);
            QCOMPARE(options.tls, tls);
        } else {
            QVERIFY2(error.contains(said), qPrintable(error));
        }
    }

    void names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fits");
        QTest::newRow("host name") << "lab-pc-07" << true;
        QTest::newRow("dots and underscores") << "rig_2.east" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("a topic separator") << "a/b" << false;
        QTest::newRow("a single-level wildcard") << "a+" << false;
        QTest::newRow("a multi-level wildcard") << "#" << false;
        QTest::newRow("a space") << "lab pc" << false;
        QTest::newRow("a NUL") << QString(QChar(0)) << false;
        QTest::newRow("beyond ASCII") << QStringLiteral("läb") << false;
        QTest::newRow("64 characters") << QString(64, u'n') << true;
        QTest::newRow("65 characters") << QString(65, u'n') << false;
    }
    void names() {
        QFETCH(QString, name);
        QFETCH(bool, fits);
        QCOMPARE(LabConfig::NameProblem(name, QStringLiteral("node's name")).isEmpty(), fits);
    }

    void passwordFiles_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("password");  // empty: refused
        QTest::addColumn<QString>("said");
        QTest::newRow("0600, one line")
            << QByteArray("s3cret\n") << 0600 << QByteArray("s3cret") << "";
        QTest::newRow("0400, no line end")
            << QByteArray("s3cret") << 0400 << QByteArray("s3cret") << "";
        QTest::newRow("CRLF, a second line")
            << QByteArray("s3cret\r\nnotes\n") << 0600 << QByteArray("s3cret") << "";
        QTest::newRow("readable by the group")
            << QByteArray("s3cret\n") << 0640 << QByteArray() << "chmod 600";
        QTest::newRow("readable by everyone")
            << QByteArray("s3cret\n") << 0644 << QByteArray() << "chmod 600";
        QTest::newRow("writable by everyone")
            << QByteArray("s3cret\n") << 0602 << QByteArray() << "chmod 600";
        QTest::newRow("empty first line")
            << QByteArray("\ns3cret\n") << 0600 << QByteArray() << "no password";
        QTest::newRow("too long") << QByteArray(2000, 'x') << 0600 << QByteArray() << "longer than";
    }
    void passwordFiles() {
        QFETCH(QByteArray, text);
        QFETCH(int, mode);
        QFETCH(QByteArray, password);
        QFETCH(QString, said);
        const QString path = File(QStringLiteral("pw"), text, static_cast<mode_t>(mode));
        QByteArray read;
        QString error;
        QCOMPARE(LabConfig::ReadPasswordFile(path, &read, &error), !password.isEmpty());
        if (password.isEmpty()) {
            QVERIFY2(error.contains(said), qPrintable(error));
            QVERIFY(read.isEmpty());
        } else {
            QCOMPARE(read, password);
        }
    }

    void passwordFileThatIsNotAPlainFileOfTheUser() {
        const QString target = File(QStringLiteral("real"), "s3cret\n", 0600);
        const QString link = m_dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(target, link));
        QByteArray read;
        QString error;
        // A link could be turned to another file between check and read.
        QVERIFY(!LabConfig::ReadPasswordFile(link, &read, &error));
        QVERIFY(!LabConfig::ReadPasswordFile(m_dir.path(), &read, &error));
        QVERIFY(
            !LabConfig::ReadPasswordFile(m_dir.filePath(QStringLiteral("none")), &read, &error));
        QVERIFY(error.contains(QStringLiteral("Cannot read")));
        if (::geteuid() == 0) {
            // Another user's file, however private, is not this user's secret.
            const QString theirs = File(QStringLiteral("theirs"), "s3cret\n", 0600);
            QVERIFY(::chown(QFile::encodeName(theirs).constData(), 65534, 65534) == 0);
            QVERIFY(!LabConfig::ReadPasswordFile(theirs, &read, &error));
            QVERIFY2(error.contains(QStringLiteral("another user")), qPrintable(error));
        }
    }

    void settingsThatGoTogether_data() {
        QTest::addColumn<QString>("broker");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("withPassword");
        QTest::addColumn<bool>("withCert");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("operators");
        QTest::addColumn<int>("keepAlive");
        QTest::addColumn<QString>("said");  // empty: accepted

        const QString tls = QStringLiteral("mqtts://broker.lab");
        QTest::newRow("user and password")
            << tls << "n1" << true << false << false << "" << 30 << "";
        QTest::newRow("certificate and key")
            << tls << "" << false << true << true << "" << 30 << "";
        QTest::newRow("user without password")
            << tls << "n1" << false << false << false << "" << 30 << "go together";
        QTest::newRow("password without user")
            << tls << "" << true << false << false << "" << 30 << "go together";
        QTest::newRow("certificate without key")
            << tls << "" << false << true << false << "" << 30 << "go together";
        QTest::newRow("a bad user name")
            << tls << "n/1" << true << false << false << "" << 30 << "--lab-user";
        QTest::newRow("operators")
            << tls << "n1" << true << false << false << "alice, bob,alice" << 30 << "";
        QTest::newRow("a wildcard operator")
            << tls << "n1" << true << false << false << "alice,#" << 30 << "--lab-operators";
        QTest::newRow("keep-alive below the floor")
            << tls << "n1" << true << false << false << "" << 2 << "--lab-keepalive";
        QTest::newRow("certificates with plain mqtt")
            << "mqtt://127.0.0.1"
            << "" << false << true << true << "" << 30 << "mqtts://";
    }
    void settingsThatGoTogether() {
        QFETCH(QString, broker);
        QFETCH(QString, user);
        QFETCH(bool, withPassword);
        QFETCH(bool, withCert);
        QFETCH(bool, withKey);
        QFETCH(QString, operators);
        QFETCH(int, keepAlive);
        QFETCH(QString, said);
        LabSettings settings;
        settings.broker = broker;
        settings.node = QStringLiteral("n1");
        settings.user = user;
        if (withPassword)
            settings.passwordFile = File(QStringLiteral("pw"), "s3cret\n", 0600);
        if (withCert)
            settings.certFile = File(QStringLiteral("cert.pem"), "x", 0600);
        if (withKey)
            settings.keyFile = File(QStringLiteral("key.pem"), "x", 0600);
        settings.operators = operators;
        settings.keepAliveSeconds = keepAlive;
        LabOptions options;
        QString error;
        QCOMPARE(LabConfig::Make(settings, &options, &error), said.isEmpty());
        if (!said.isEmpty()) {
            QVERIFY2(error.contains(said), qPrintable(error));
            return;
        }
        QCOMPARE(options.node, QStringLiteral("n1"));
        QCOMPARE(options.user, user);
        QCOMPARE(options.password, withPassword ? QByteArray("s3cret") : QByteArray());
        QCOMPARE(options.keepAliveSeconds, keepAlive);
        if (!operators.isEmpty())
            QCOMPARE(options.operators, (QStringList{"alice", "bob"}));
    }

    void defaultNodeIsAName() {
        const QString node = LabConfig::DefaultNode();
        QVERIFY2(LabConfig::NameProblem(node, QStringLiteral("node")).isEmpty(), qPrintable(node));
    }
};

QTEST_GUILESS_MAIN(TestLabConfig)
#include "tst_lab_config.moc"
