// The whole program against a misbehaving world: a board pulled and plugged
// back again and again, boards that flood or babble, and settings that hold
// values of the wrong type or size.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <memory>

#include "SimBoard.h"
#include "board/DeviceTypes.h"
#include "board/ReplyParser.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/ControlPage.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"
#include "support/UserInput.h"

using namespace MainDlg;

class TestWholeFaults : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CSimBoard> m_sim;
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<CPulsaverdeDlg> m_dlg;

    bool StartBoard(const SimOptions& options) {
        m_sim = std::make_unique<CSimBoard>(options);
        return m_sim->Start();
    }
    QComboBox* PortList() const { return m_dlg->Item<QComboBox>(IDC_PORT); }
    QComboBox* Slot(int slot) const { return m_dlg->Item<QComboBox>(kSlotKindIds[slot - 1]); }
    QString FirmwareLabel() const { return m_dlg->Item<QLabel>(IDC_FIRMWARE)->text(); }
    bool AnyDriverShown() const {
        for (int id : kDriverIds) {
            if (m_dlg->Item<QAbstractButton>(id)->isChecked())
                return true;
        }
        return false;
    }

    // The longest a zero-timer waits for the event loop over the given time: how
    // long the window would ignore the user.
    qint64 LongestStall(int forMs) {
        qint64 longest = 0;
        QElapsedTimer total;
        total.start();
        while (total.elapsed() < forMs) {
            QElapsedTimer stall;
            stall.start();
            bool fired = false;
            QTimer::singleShot(0, [&fired] { fired = true; });
            while (!fired)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            longest = std::max(longest, stall.elapsed());
            QTest::qWait(20);
        }
        return longest;
    }

    void WriteSettings(const QList<QPair<QString, QVariant>>& values) {
        QSettings settings(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde"));
        settings.clear();
        for (const auto& [name, value] : values)
            settings.setValue(name, value);
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        // Thousands of traced lines would only slow the test down.
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    void init() { m_prompts = std::make_unique<CFakePrompts>(); }
    void cleanup() {
        if (m_dlg)
            m_dlg->OnClose();
        m_dlg.reset();
        m_sim.reset();
        m_prompts.reset();
        QSettings(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde")).clear();
    }

    // Pulled out 50 times while streaming: each time the window shows the loss in
    // the status bar and drops back to the no-board panel without a box, and
    // choosing the port again brings live values back.
    void unplugAndReplug() {
        SimOptions options;
        options.streamPeriodMs = 10;
        QVERIFY(StartBoard(options));
        SaveMainSettings(QStringLiteral("SIM1"), false);
        m_dlg = std::make_unique<CPulsaverdeDlg>();
        m_dlg->show();
        QCOMPARE(m_dlg->Link().portName, QStringLiteral("SIM1"));
        QSignalSpy lost(&m_dlg->Link(), &CDeviceLink::portLost);

        for (int round = 1; round <= 50; ++round) {
            // The user picks a streaming kind; fresh values of this board reach the slot.
            PickEntry(Slot(1), 0);
            const qint64 picked = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            PickEntry(Slot(1), static_cast<int>(SensorKind::Analog1));
            const int analog1 = static_cast<int>(SensorKind::Analog1);
            QTRY_VERIFY2_WITH_TIMEOUT(
                m_dlg->Link().Snapshot().valueTimeNs[analog1] > picked &&
                    m_dlg->slotText[0].endsWith(QStringLiteral(" V")),
                qPrintable(QStringLiteral("round %1: no values, slot shows '%2'")
                               .arg(round)
                               .arg(m_dlg->slotText[0])),
                10000);

            m_sim->Unplug();
            // Told once per loss; the status text itself stays from the last round.
            QTRY_COMPARE_WITH_TIMEOUT(lost.count(), round, 10000);
            // The window hears of it on its next turn of the event loop.
            QTRY_COMPARE_WITH_TIMEOUT(PortList()->currentText(), QStringLiteral("NONE"), 10000);
            QCOMPARE(m_dlg->StatusText(0), QStringLiteral("Connection to SIM1 lost"));
            QVERIFY2(m_prompts->boxes.isEmpty(), qPrintable(QString::number(round)));
            QCOMPARE(m_dlg->Link().portName, QString());
            QCOMPARE(FirmwareLabel(), QString());
            QVERIFY(!AnyDriverShown());
            QVERIFY(!m_dlg->Item<QWidget>(IDC_VALVE1_OPEN)->isEnabled());

            // Plugged back: a fresh board behind the same name. The user drops the
            // list down (it is listed again and shows the last port, not yet
            // connected) and picks that entry, which the box did not show before.
            m_sim.reset();
            QVERIFY(StartBoard(options));
            const int index = PortList()->findText(QStringLiteral("SIM1"));
            QVERIFY2(index > 0, qPrintable(QString::number(round)));
            PickEntry(PortList(), index);
            QCOMPARE(m_dlg->Link().portName, QStringLiteral("SIM1"));
            QTRY_COMPARE_WITH_TIMEOUT(FirmwareLabel(), QStringLiteral("20230317"), 5000);
            QVERIFY(AnyDriverShown());
        }
        QVERIFY(m_prompts->boxes.isEmpty());
        QVERIFY(m_dlg->AreTimersRunning());
    }

    // A board that floods without line ends, babbles between its lines or never
    // pauses: the link's thread takes it all in and the window keeps answering.
    // The port is opened on demand by the panel's own polling. (The bounds of
    // what is kept are the link's tests' and the process memory test's.)
    void unrulyBoard_data() {
        QTest::addColumn<bool>("flood");
        QTest::addColumn<bool>("garbage");
        QTest::addColumn<int>("periodMs");
        QTest::newRow("flood without line ends") << true << false << 100;
        QTest::newRow("garbage between lines") << false << true << 5;
        QTest::newRow("lines without a pause") << false << false << 1;
    }
    void unrulyBoard() {
        QFETCH(bool, flood);
        QFETCH(bool, garbage);
        QFETCH(int, periodMs);
        SimOptions options;
        options.flood = flood;
        options.garbage = garbage;
        options.streamPeriodMs = periodMs;
        QVERIFY(StartBoard(options));
        SaveMainSettings(QString(), false);
        m_dlg = std::make_unique<CPulsaverdeDlg>();
        m_dlg->show();
        CDeviceLink& link = m_dlg->Link();
        link.portName = QStringLiteral("SIM1");
        if (!flood) {
            // All seven streams on; their values come without a gap.
            for (int kind = 1; kind < kSensorKindCount; ++kind)
                link.StreamOn(static_cast<SensorKind>(kind));
        }
        QTRY_VERIFY_WITH_TIMEOUT(link.IsPortOpen(), 5000);
        const std::uint64_t before = link.Snapshot().bytesRead;

        const qint64 stall = LongestStall(3000);

        QVERIFY2(link.IsPortOpen(), "the port was dropped");
        // A loaded machine gets ample room; the strict bound is the GUI latency test's.
        QVERIFY2(stall < 3000, qPrintable(QStringLiteral("stalled %1 ms").arg(stall)));
        // The board's bytes really reached the link, over 1 kB a second.
        const std::uint64_t read = link.Snapshot().bytesRead - before;
        QVERIFY2(read > 3000, qPrintable(QString::number(read)));
        if (!flood)
            QVERIFY(link.pressure > 0 || link.analog1 > 0);  // and lines still parse
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // Settings of the wrong type or size: the window starts, keeps defaults for what
    // it cannot read, never opens an overlong or missing port and shows no box.
    void strangeSettings_data() {
        QTest::addColumn<QVariant>("comport");
        QTest::addColumn<QVariant>("frequency1");
        QTest::addColumn<QVariant>("amplitude1");
        QTest::addColumn<QVariant>("onTime1");
        QTest::addColumn<int>("expectedFrequency1");
        QTest::addColumn<int>("expectedAmplitude1");
        const QString overlong = QStringLiteral("SIM1234567890ABC");  // 16 characters
        QTest::newRow("overlong port that exists")
            << QVariant(overlong) << QVariant(120) << QVariant(200) << QVariant(61) << 120 << 200;
        QTest::newRow("port that is gone") << QVariant(QStringLiteral("SIM7")) << QVariant(120)
                                           << QVariant(200) << QVariant(61) << 120 << 200;
        QTest::newRow("numbers where text belongs")
            << QVariant(42) << QVariant(QStringLiteral("abc")) << QVariant(QStringLiteral("1.5"))
            << QVariant(QStringLiteral("x")) << 100 << 250;
        QTest::newRow("lists and too large numbers")
            << QVariant(QStringList{QStringLiteral("SIM1"), QStringLiteral("SIM2")})
            << QVariant(QStringList{QStringLiteral("1"), QStringLiteral("2")})
            << QVariant(qint64(1) << 40) << QVariant(QByteArray(64, 'z')) << 100 << 250;
    }
    void strangeSettings() {
        QFETCH(QVariant, comport);
        QFETCH(QVariant, frequency1);
        QFETCH(QVariant, amplitude1);
        QFETCH(QVariant, onTime1);
        QFETCH(int, expectedFrequency1);
        QFETCH(int, expectedAmplitude1);
        // A board behind every name the settings could lead to.
        SimOptions options;
        options.portName = QStringLiteral("SIM1234567890ABC");
        QVERIFY(StartBoard(options));
        CSimBoard sim1;
        QVERIFY(sim1.Start());

        WriteSettings({{QStringLiteral("Comport"), comport},
                       {QStringLiteral("Frequency1"), frequency1},
                       {QStringLiteral("Amplitude1"), amplitude1},
                       {QStringLiteral("OnTime1"), onTime1},
                       {QStringLiteral("Debug mode"), QStringLiteral("yes")}});
        m_dlg = std::make_unique<CPulsaverdeDlg>();
        m_dlg->show();
        QTest::qWait(300);  // a few refreshes

        QVERIFY(m_prompts->boxes.isEmpty());
        QCOMPARE(PortList()->currentText(), QStringLiteral("NONE"));
        QCOMPARE(m_dlg->Link().portName, QString());
        QVERIFY(!m_dlg->Link().IsPortOpen());
        QVERIFY2(m_sim->Received().isEmpty(), "the overlong port was opened");
        QVERIFY2(sim1.Received().isEmpty(), "a port was opened that was not remembered");
        QCOMPARE(m_dlg->ControlPage()->Frequency(0), expectedFrequency1);
        QCOMPARE(m_dlg->ControlPage()->Amplitude(0), expectedAmplitude1);
        QVERIFY(m_dlg->AreTimersRunning());
        m_dlg->OnClose();
        m_dlg.reset();
        sim1.Stop();
    }
};

QTEST_MAIN(TestWholeFaults)
#include "tst_whole_faults.moc"
