/*
 * Checks how port names are ordered, refused, turned into device paths and listed, using temporary
 * folders and links in place of real boards. The start-up step points XDG_RUNTIME_DIR at a
 * temporary folder and creates the virtual ports folder in it, which the last test then fills with
 * links. The sysfs test builds a separate tree and passes its folders in as arguments. The last
 * test asks for the full list, which can begin with the machine's own ports, so it compares just
 * the tail.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "link/PortNames.h"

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
        // Plain character order would give SIM10, SIM2, sim1, the reverse of what is expected
        // below.
        for (const char* name : {"SIM10", "SIM2", "sim1"}) {
            QVERIFY(QFile::link("/dev/null", dir + "/" + name));
        }
        // A name that could not be opened is not offered.
        QVERIFY(QFile::link("/dev/null", dir + "/" + QString(16, u'Z')));

        const QString link = dir + "/SIM2";
        QCOMPARE(DevicePathFor("SIM2"), link);
        // No USB adapter behind a virtual port: the board is known by its path.
        QCOMPARE(BoardIdentity("SIM2"), link);
        // The link exists, yet a refused name still gets no identity.
        QCOMPARE(BoardIdentity(QString(16, u'Z')), QString());

        const QStringList names = AvailablePortNames();
        QVERIFY(names.size() >= 3);
        QCOMPARE(names.mid(names.size() - 3), (QStringList{"sim1", "SIM2", "SIM10"}));
        QVERIFY(!names.contains(QString(16, u'Z')));
    }

private:
    QTemporaryDir m_runtime;
};

QTEST_GUILESS_MAIN(TestPortNames)
#include "tst_portnames.moc"
