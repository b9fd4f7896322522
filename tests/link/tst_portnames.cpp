#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <future>

#include "SimRack.h"
#include "link/PortNames.h"

namespace {

// The file a virtual port's maker leaves its serial number in.
QString SerialFileOf(const QString& portName) {
    return VirtualPortsDir() + "/." + portName + ".serial";
}

bool WriteFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

}  // namespace

class TestPortNames : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before the tests. The variable has to be set before the folder is
    // created, because VirtualPortsDir() is expected to follow it.
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QCOMPARE(VirtualPortsDir(), m_runtime.path() + "/pulsaverde-ports");
        QVERIFY(QDir().mkpath(VirtualPortsDir()));
    }

    // What a failed case left of its port goes, so the next starts clean.
    void cleanup() {
        for (const char* name : {"SER1", "SER2"}) {
            QFile::remove(VirtualPortsDir() + "/" + name);
            if (!QDir().rmdir(SerialFileOf(name)))
                QFile::remove(SerialFileOf(name));
        }
    }

    void naturalOrder_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        QTest::newRow("1 < 10") << "ttyACM1"
                                << "ttyACM10" << true;
        QTest::newRow("10 > 2") << "ttyACM10"
                                << "ttyACM2" << false;
        QTest::newRow("COM9 < COM10") << "COM9"
                                      << "COM10" << true;
        QTest::newRow("text first") << "ttyACM5"
                                    << "ttyS0" << true;
        // Plain character order would put "SIM2" first, since 'S' sorts before 's'. Ignoring case,
        // the text ties and 1 < 2 decides.
        QTest::newRow("case-insensitive text") << "sim1"
                                               << "SIM2" << true;
        QTest::newRow("case-insensitive, number decides") << "SIM2"
                                                          << "sim10" << true;
        QTest::newRow("prefix first") << "COM"
                                      << "COM1" << true;
        QTest::newRow("equal is not less") << "COM3"
                                           << "COM3" << false;
        // Numbers this long do not fit in 64 bits, and a plain text compare would wrongly put the
        // 1 before the 9.
        QTest::newRow("long digit runs") << "p99999999999999999999"
                                         << "p100000000000000000000" << true;
    }
    void naturalOrder() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QCOMPARE(PortNameLess(a, b), less);
        // An equal pair is left out because it is "not less" in both directions.
        if (a != b) {
            QCOMPARE(PortNameLess(b, a), !less);  // a strict order both ways
        }
    }

    void refusedNames_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("16 characters") << QString(16, u'A');
        QTest::newRow("slash") << "pts/3";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("parent path") << "x..y";
    }
    void refusedNames() {
        QFETCH(QString, name);
        QVERIFY(DevicePathFor(name).isEmpty());
    }

    // With the refused 16-character row this fixes the limit at exactly 15.
    void fifteenCharactersAreAccepted() {
        const QString name(15, u'A');
        QCOMPARE(DevicePathFor(name), "/dev/" + name);
    }

#ifdef Q_OS_LINUX
    void hardwarePortsFromSysfs() {
        // A tty class folder as the kernel lays it out: one folder per tty, a
        // device link for those on a bus, the device's driver link.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString sys = root.path() + "/class/tty";
        const QString drivers = root.path() + "/drivers";
        const QString dev = root.path() + "/dev";
        QVERIFY(QDir().mkpath(sys) && QDir().mkpath(dev));
        // A failed QVERIFY in here leaves just the lambda; the test function itself carries on to
        // the comparisons below.
        auto tty = [&](const QString& name, const QString& driver) {
            const QString device = root.path() + "/devices/" + name;
            QVERIFY(QDir().mkpath(device));
            QVERIFY(QDir().mkpath(sys + "/" + name));
            QVERIFY(QFile::link(device, sys + "/" + name + "/device"));
            if (!driver.isEmpty()) {
                QVERIFY(QDir().mkpath(drivers + "/" + driver));
                QVERIFY(QFile::link(drivers + "/" + driver, device + "/driver"));
            }
        };
        tty("ttyACM10", "cdc_acm");
        tty("ttyACM1", "cdc_acm");
        tty("ttyUSB0", "ftdi_sio");
        // 8250 ports without a UART behind them: their nodes are no serial ports.
        tty("ttyS0", "serial8250");
        tty("ttyS1", "port");
        // /dev/null exists and opens but is not a terminal, so finding a node is not enough to
        // list the port.
        QVERIFY(QFile::link("/dev/null", dev + "/ttyS0"));
        QVERIFY(QFile::link("/dev/null", dev + "/ttyS1"));
        tty("ptmx", "");                           // a device without a driver
        QVERIFY(QDir().mkpath(sys + "/tty5"));     // a virtual terminal: no device at all
        QVERIFY(QDir().mkpath(sys + "/rfcomm0"));  // a Bluetooth link has none either

        // Also fixes the order (ttyACM1 before ttyACM10) and that rfcomm0 stays although it has no
        // device link, while tty5 goes.
        QCOMPARE(HardwarePortNamesIn(sys, dev),
                 QStringList({"rfcomm0", "ttyACM1", "ttyACM10", "ttyUSB0"}));
        QCOMPARE(HardwarePortNamesIn(root.path() + "/missing", dev), QStringList());
        QCOMPARE(DevicePathFor("ttyUSB0"), "/dev/ttyUSB0");
    }
#endif

    void virtualPortsFollowHardwarePorts() {
        const QString dir = VirtualPortsDir();
        for (const char* name : {"SIM10", "SIM2", "sim1"}) {
            QVERIFY(QFile::link("/dev/null", dir + "/" + name));
        }
        // A name that could not be opened is not offered.
        QVERIFY(QFile::link("/dev/null", dir + "/" + QString(16, u'Z')));
        // Nor is a board's hidden serial number file.
        QVERIFY(WriteFile(SerialFileOf("SIM2"), "PVSIM0002\n"));

        const QString link = dir + "/SIM2";
        QCOMPARE(DevicePathFor("SIM2"), link);
        // No USB adapter behind a virtual port: the board is known by its path,
        // but for a serial number its maker gave it.
        QCOMPARE(BoardIdentity("SIM10"), dir + "/SIM10");
        QCOMPARE(BoardIdentity("SIM2"), "usb:PVSIM0002");
        QCOMPARE(BoardIdentity(QString(16, u'Z')), QString());

        const QStringList names = AvailablePortNames();
        QVERIFY(names.size() >= 3);
        QCOMPARE(names.mid(names.size() - 3), (QStringList{"sim1", "SIM2", "SIM10"}));
        QVERIFY(!names.contains(QString(16, u'Z')));
        QVERIFY(!names.contains(".SIM2.serial"));
        QVERIFY(QFile::remove(SerialFileOf("SIM2")));
    }

    // A virtual port's serial number file, as its maker may (or may not) have
    // left it: a number is the board's identity, anything else is ignored and
    // the path counts.
    void virtualPortSerialNumber_data() {
        QTest::addColumn<QByteArray>("content");  // null: no file
        QTest::addColumn<QString>("serial");      // empty: ignored
        QTest::newRow("no file") << QByteArray() << QString();
        QTest::newRow("one line") << QByteArray("PVSIM0001\n") << "PVSIM0001";
        QTest::newRow("no line end") << QByteArray("PVSIM0001") << "PVSIM0001";
        QTest::newRow("spaces and CR LF") << QByteArray("  A0 17-x  \r\n") << "A0 17-x";
        QTest::newRow("64 characters") << QByteArray(64, 'S') + '\n' << QString(64, u'S');
        QTest::newRow("64 characters, padded to 80 bytes")
            << QByteArray(8, ' ') + QByteArray(64, 'S') + QByteArray(7, ' ') + '\n'
            << QString(64, u'S');
        QTest::newRow("65 characters") << QByteArray(65, 'S') + '\n' << QString();
        QTest::newRow("oversized") << QByteArray(1 << 20, 'S') << QString();
        QTest::newRow("64 characters, then padding beyond 80 bytes")
            << QByteArray(64, 'S') + QByteArray(17, ' ') << QString();
        QTest::newRow("empty") << QByteArray("") << QString();
        QTest::newRow("blank") << QByteArray(" \r\n") << QString();
        QTest::newRow("two lines") << QByteArray("PV1\nPV2\n") << QString();
        QTest::newRow("control byte") << QByteArray(
                                             "PV\x01"
                                             "1\n")
                                      << QString();
        QTest::newRow("zero byte") << QByteArray(
                                          "PV\0"
                                          "1\n",
                                          5)
                                   << QString();
        QTest::newRow("not ASCII") << QByteArray(
                                          "Pr\xc3\xbc"
                                          "f1\n")
                                   << QString();
        QTest::newRow("a path is only text")
            << QByteArray("../../etc/passwd") << "../../etc/passwd";
    }
    void virtualPortSerialNumber() {
        QFETCH(QByteArray, content);
        QFETCH(QString, serial);
        const QString link = VirtualPortsDir() + "/SER1";
        QVERIFY(QFile::link("/dev/null", link));
        if (!content.isNull())
            QVERIFY(WriteFile(SerialFileOf("SER1"), content));
        QCOMPARE(UsbSerialNumberFor(link), serial);
        QCOMPARE(BoardIdentity("SER1"), serial.isEmpty() ? link : "usb:" + serial);
        QFile::remove(SerialFileOf("SER1"));
        QVERIFY(QFile::remove(link));
    }

    // Only a plain file counts, and nothing in its place makes the look-up
    // wait: a FIFO (which a plain open would block on), a link to a file with
    // a number in it, a folder.
    void serialNumberFileThatIsNoFileIsIgnored_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to a file") << "link";
        QTest::newRow("folder") << "folder";
    }
    void serialNumberFileThatIsNoFileIsIgnored() {
        QFETCH(QString, kind);
        const QString link = VirtualPortsDir() + "/SER2";
        const QString file = SerialFileOf("SER2");
        QVERIFY(QFile::link("/dev/null", link));
        QTemporaryDir other;
        QVERIFY(other.isValid());
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else if (kind == "link") {
            QVERIFY(WriteFile(other.path() + "/serial", "PVSIM0009\n"));
            QVERIFY(QFile::link(other.path() + "/serial", file));
        } else {
            QVERIFY(QDir().mkdir(file));
        }
        auto identity = std::async(std::launch::async, [] { return BoardIdentity("SER2"); });
        const bool answered =
            identity.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!answered) {
            // Let a reader blocked on the FIFO go, so the case fails instead of hanging.
            const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        const QString result = identity.get();
        QVERIFY2(answered, "the look-up waited on the file");
        QCOMPARE(result, link);
        if (kind == "folder")
            QVERIFY(QDir().rmdir(file));
        else
            QVERIFY(QFile::remove(file));
        QVERIFY(QFile::remove(link));
    }

    // Boards swap ports between two runs: each board's identity goes with its
    // serial number, not with the port it happens to be on; once they are
    // gone, nothing of their numbers is left. What the lost-port watch asks
    // (UsbSerialNumberFor) says the same.
    void identityFollowsTheSerialNumberAcrossPorts() {
        SimOptions common;
        common.portsDir = VirtualPortsDir();
        const QList<QStringList> runs{{"PVSIM0001", "PVSIM0002"}, {"PVSIM0002", "PVSIM0001"}};
        for (const QStringList& serials : runs) {
            QString error;
            const QList<SimOptions> plan =
                CSimRack::Plan(common, SimRackOptions{2, "RACK", QString(), serials}, error);
            QVERIFY2(plan.size() == 2, qPrintable(error));
            {
                CSimRack rack(plan);
                QVERIFY(rack.Start());
                for (int i = 0; i < 2; ++i) {
                    const QString name = "RACK" + QString::number(i + 1);
                    QCOMPARE(BoardIdentity(name), "usb:" + serials[i]);
                    QCOMPARE(UsbSerialNumberFor(DevicePathFor(name)), serials[i]);
                }
                QVERIFY(AvailablePortNames().contains("RACK2"));
            }
            for (const QString name : {"RACK1", "RACK2"}) {
                QVERIFY(!QFileInfo::exists(SerialFileOf(name)));
                QCOMPARE(BoardIdentity(name), "/dev/" + name);  // no such port any more
            }
        }
    }

private:
    QTemporaryDir m_runtime;
};

QTEST_GUILESS_MAIN(TestPortNames)
#include "tst_portnames.moc"
