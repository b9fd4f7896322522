/*
 * Checks when a watch for a lost serial port reports that the port is back. The watch asks a
 * function for the ports present, so the tests plug and unplug devices by changing a variable
 * which that function captures. The table test calls Poll by hand and compares the signal, the
 * watching state and the number of listings after each call. The other test leaves the polling to
 * the watch's own timer and needs the event loop. Watch must be called first, as it names the port
 * to look for.
 */
#include <QSignalSpy>
#include <QtTest>

#include "core/PortReturnWatch.h"

// The lost port comes back only as the same device; anything else is left alone.
class TestPortReturn : public QObject {
    Q_OBJECT
private slots:
    void returnsOnlyAsTheSameDevice_data();
    void returnsOnlyAsTheSameDevice();
    void pollsOftenEnoughForTwoSeconds();
};

// Each row gives the lost port's serial, the path and serial now present, and whether that counts
// as a return. The lost path is /dev/ttyUSB0 in each row.
void TestPortReturn::returnsOnlyAsTheSameDevice_data() {
    QTest::addColumn<QString>("lostSerial");
    QTest::addColumn<QString>("presentPath");
    QTest::addColumn<QString>("presentSerial");
    QTest::addColumn<bool>("returned");
    QTest::newRow("same path and serial") << "A1"
                                          << "/dev/ttyUSB0"
                                          << "A1" << true;
    QTest::newRow("same path, another adapter") << "A1"
                                                << "/dev/ttyUSB0"
                                                << "B7" << false;
    // The right serial at another path is no return, so the watch goes on.
    QTest::newRow("same adapter, another path") << "A1"
                                                << "/dev/ttyUSB1"
                                                << "A1" << false;
    QTest::newRow("no serial known: the path decides") << ""
                                                       << "/dev/ttyUSB0"
                                                       << "" << true;
    // An empty path means that no USB port is listed at all, not one with an empty path.
    QTest::newRow("nothing there yet") << "A1"
                                       << ""
                                       << "" << false;
}

void TestPortReturn::returnsOnlyAsTheSameDevice() {
    QFETCH(QString, lostSerial);
    QFETCH(QString, presentPath);
    QFETCH(QString, presentSerial);
    QFETCH(bool, returned);
    // An unrelated port is present in each row, so a non-empty list alone must not end the watch.
    QList<PortIdentity> present = {{QStringLiteral("ttyS0"), QStringLiteral("/dev/ttyS0"), {}}};
    // The name ttyUSBx differs from the watched ttyUSB0 on purpose: the first row still counts as
    // a return, so the name does not decide.
    if (!presentPath.isEmpty())
        present << PortIdentity{QStringLiteral("ttyUSBx"), presentPath, presentSerial};
    int listings = 0;
    // The function captures both variables by reference. They are declared before the watch and so
    // outlive it.
    PortReturnWatch watch([&] {
        ++listings;
        return present;
    });
    QSignalSpy spy(&watch, &PortReturnWatch::portReturned);
    watch.Watch({QStringLiteral("ttyUSB0"), QStringLiteral("/dev/ttyUSB0"), lostSerial});
    // A direct call makes exactly one listing, with no timer or event loop involved.
    watch.Poll();
    QCOMPARE(spy.count(), returned ? 1 : 0);
    QCOMPARE(watch.IsWatching(), !returned);
    if (returned)
        QCOMPARE(spy.at(0).at(0).value<PortIdentity>().devicePath, presentPath);
    // Once returned, the watch is over: no second signal, no more listings.
    watch.Poll();
    QCOMPARE(spy.count(), returned ? 1 : 0);
    // Watch itself lists nothing. A return on the first poll leaves the count at 1, while an open
    // watch lists again on the second and reaches 2.
    QCOMPARE(listings, returned ? 1 : 2);
}

void TestPortReturn::pollsOftenEnoughForTwoSeconds() {
    // Left to its own timer, the watch notices a port that came back within
    // two poll periods, which leaves the connect most of the 2 s it may take.
    bool back = false;
    // The port is absent when Watch is called and appears only afterwards, so a later poll has to
    // find it.
    PortReturnWatch watch([&back] {
        return back ? QList<PortIdentity>{{"SIM1", "/run/p/SIM1", {}}} : QList<PortIdentity>{};
    });
    QSignalSpy spy(&watch, &PortReturnWatch::portReturned);
    watch.Watch({"SIM1", "/run/p/SIM1", {}});
    back = true;
    // Two poll periods plus 500 ms of slack for a slow machine.
    QVERIFY(spy.wait(2 * PortReturnWatch::kPollMs + 500));
}

// QCoreApplication is enough here: the timer and the signals need an event loop but no display.
QTEST_GUILESS_MAIN(TestPortReturn)
#include "tst_port_return.moc"
