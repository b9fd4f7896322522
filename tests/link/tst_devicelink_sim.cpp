/*
 * Runs a CDeviceLink against a CSimBoard over a named virtual port and checks both ends: the
 * link's flags, values and notifier texts, and the lines the board received. Each test starts a
 * board under a port name of its own, gives the link the same name and awaits Connect before it
 * sends anything. Board values reach the link's fields through PollReplies, so a test that waits
 * for one polls inside its wait condition. Disconnect is checked as well, for the order of its
 * switch-off commands and for what it resets in the link.
 */
#include <QElapsedTimer>
#include <QtTest>

#include "SimBoard.h"
#include "link/DeviceLink.h"
#include "link/LinkAwait.h"
#include "link/PortNames.h"

namespace {

struct CRecordingNotifier : IConnectNotifier {
    QStringList texts;
    void ShowConnectError(const QString& text) override { texts.append(text); }
};

}  // namespace

// The link and the simulated board were written apart; here they meet over a
// pty, so that a fault of one cannot hide behind the other.
class TestDeviceLinkSim : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        // Set before any board or link exists, so that both ends work with the same private
        // directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules("pulsaverde.serial.debug=false");
    }

    void sessionFromConnectToDisconnect() {
        SimOptions options;
        options.portName = "SIM1";
        options.drivers = "4S";
        options.streamPeriodMs = 20;
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        QVERIFY(AvailablePortNames().contains("SIM1"));

        CDeviceLink link;
        CRecordingNotifier notifier;
        link.SetNotifier(&notifier);
        link.portName = "SIM1";
        QVERIFY(Await(link.Connect()));
        QCOMPARE(link.firmwareDate, options.firmwareDate);
        // The board was started with "4S", so the 4 and the S must be reported as installed and
        // the kv-Tovan must not.
        QVERIFY(link.IsDriverInstalled(kDriverAltis4));
        QVERIFY(link.IsDriverInstalled(kDriverSalva));
        QVERIFY(!link.IsDriverInstalled(kDriverTovan));

        QCOMPARE(Await(link.StreamOn(SensorKind::Pressure)), ReplyStatus::Ok);
        QVERIFY(link.IsStreamOn(SensorKind::Pressure));
        QVERIFY(link.SwitchOn(0, 250, 100));
        QVERIFY(sim.WaitForReceived("P1V250", 5000));
        QTRY_VERIFY_WITH_TIMEOUT(sim.IsChannelRunning(0), 5000);
        // The board's value lines reach the state.
        link.pressure = -1;
        // The -1 stored above marks "no value yet"; the condition turns true once a poll has
        // stored a reading of zero or more. The comma expression polls before each look.
        QTRY_VERIFY_WITH_TIMEOUT((link.PollReplies(), link.pressure >= 0), 5000);

        Await(link.Disconnect());
        link.PollReplies();
        QVERIFY(sim.WaitForReceived("POFF", 5000));
        QTRY_VERIFY_WITH_TIMEOUT(!sim.IsChannelRunning(0), 5000);
        const QStringList received = sim.Received();
        QCOMPARE(received.mid(0, 2), (QStringList{"V", ""}));
        // indexOf gives -1 for a missing line, so being greater than another index also proves
        // that DPOFF was received. Whole lines are compared, so POFF is not found inside DPOFF.
        QVERIFY(received.indexOf("DPOFF") > received.indexOf("P1V250"));
        QVERIFY(received.indexOf("POFF") > received.indexOf("DPOFF"));
        QVERIFY(!link.IsPortOpen());
        QVERIFY(notifier.texts.isEmpty());
        sim.Stop();
    }

    void silentBoardIsNotConnected() {
        SimOptions options;
        options.portName = "SIM2";
        options.silent = true;
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        CDeviceLink link;
        CRecordingNotifier notifier;
        link.SetNotifier(&notifier);
        link.portName = "SIM2";
        QVERIFY(!Await(link.Connect()));
        QCOMPARE(notifier.texts, QStringList{"Pulsaverde on SIM2 not responding\nWrong Port?"});
        // The name moves to lastPortName although the connection failed, because the port itself
        // could be opened.
        QCOMPARE(link.lastPortName, QString("SIM2"));
        sim.Stop();
    }

    void unpluggedBoardLosesThePort() {
        SimOptions options;
        options.portName = "SIM3";
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        CDeviceLink link;
        link.portName = "SIM3";
        QVERIFY(Await(link.Connect()));
        // The spy has to be attached before the unplug, or the signal could be missed.
        QSignalSpy lost(&link, &CDeviceLink::portLost);
        sim.Unplug();
        QTRY_VERIFY_WITH_TIMEOUT((link.PollReplies(), !link.IsPortOpen()), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(link.portName.isEmpty(), 5000);
        QCOMPARE(link.lastPortName, QString("SIM3"));
        QCOMPARE(lost.count(), 1);
    }

    // No command carries a value beyond what the installed driver takes, even
    // before the Control page has heard of the driver.
    void valuesStayWithinTheDriversRanges() {
        SimOptions options;
        options.portName = "SIM4";
        options.drivers = "4ST";
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        CDeviceLink link;
        link.portName = "SIM4";
        QVERIFY(Await(link.Connect()));
        QVERIFY(link.IsDriverInstalled(kDriverSalva));
        QVERIFY(link.SwitchOn(4, 250, 100));  // CH5 on at the first amplitude, 250
        QVERIFY(link.SetAmplitude(0, 400));   // above CH1's 250
        link.SetFrequency(1, 5);              // below the kv-Salva's 8
        link.SetFrequency(2, 900);            // above the kv-Tovan's 200
        // This is the last command given. Commands arrive in the order they were issued, so once
        // it is in, the list taken next holds the earlier ones too.
        QVERIFY(sim.WaitForReceived("F2=200", 5000));
        const QStringList received = sim.Received();
        QVERIFY2(received.contains("P5V150"), qPrintable(received.join(',')));
        QVERIFY(received.contains("F1=8"));
        // The requested 250 must not go out even briefly before the limited 150.
        QVERIFY(!received.contains("P5V250"));
        QVERIFY2(received.contains("P1V250"), qPrintable(received.join(',')));
        // The drivers go with the board.
        Await(link.Disconnect());
        // Checked before and after a poll, so that applying leftover replies cannot bring the
        // drivers back.
        QVERIFY(!link.IsDriverInstalled(kDriverSalva));
        link.PollReplies();
        QVERIFY(!link.IsDriverInstalled(kDriverSalva));
        sim.Stop();
    }

private:
    QTemporaryDir m_runtime;
};

QTEST_GUILESS_MAIN(TestDeviceLinkSim)
#include "tst_devicelink_sim.moc"
