// The Timer page's on/off schedules against the simulated board, driven by a
// test clock instead of real seconds.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>
#include <QtTest>
#include <cmath>
#include <memory>

#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/PumpRig.h"
#include "gui/pages/TimerPage.h"
#include "gui/pages/TimerPageIds.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"

using namespace TimerPageIds;

namespace {

// Channels are counted from 0 in the tests but from 1 in the board's commands, so On(0) gives
// "P1V250" and On(4, 100) would give "P5V100". The default of 250 is the amplitude a channel has
// while no test changes it.
QString On(int channel, int amplitude = 250) {
    return QStringLiteral("P%1V%2").arg(channel + 1).arg(amplitude);
}
QString Off(int channel) {
    return QStringLiteral("P%1OFF").arg(channel + 1);
}

// Both pages wired to a connected board, as the main window sets them up.
struct CTimerRig : CPumpRig {
    // The pages use the link and the gate of the base class. Base members are built before and
    // destroyed after the members below, so both outlive the pages that were given their
    // addresses.
    explicit CTimerRig(const QString& drivers = QStringLiteral("4AT")) : CPumpRig(drivers) {}

    // Must succeed before any other helper is used, because SetSchedule and ClickActive need the
    // controls that InitDialog sets up. A failed connect returns false, and the QVERIFY around the
    // call then ends the test.
    bool Prepare() {
        if (!Connect())
            return false;
        control.InitDialog();
        control.SetDeviceLink(&link);
        control.SetCommandGate(&gate);
        timer.InitDialog();
        timer.SetDeviceLink(&link);
        timer.SetCommandGate(&gate);
        timer.SetControlPage(&control);
        // Ticks come from the test, on the test's clock.
        timer.TickTimer().stop();
        // The page's clock counts milliseconds, the tests count seconds: 6000.02 becomes 6000020.
        // Rounding matters because the product of a fraction may land just below the whole number,
        // and truncation would lose a millisecond. The lambda reads now at each call and holds the
        // rig's address, so the rig must stay where it was built.
        timer.m_clock = [this] { return std::llround(now * 1000.0); };
        AnnounceDrivers(control, timer);
        // The board hears each group's frequency once after a connect, with
        // its first switch-on; told here, the phases below are the schedule's alone.
        for (int g = 0; g < kFrequencyGroupCount; ++g)
            gate.Submit({BoardCommand::Op::SetFrequency, g,
                         gate.State().Frequency(g).value_or(CommandGate::kFirstFrequency),
                         SensorKind::None},
                        CommandSource::Safety);
        // Drains what the setup sent and drops it. The tests compare whole lists from Flush, so a
        // command left over here would show up in their first comparison.
        Flush();
        return true;
    }

    // Sets the schedule through the page's own controls, as a user would, and starts nothing.
    // QTime wraps at midnight, so the seconds must stay below 86400; 86400 itself would give
    // 00:00:00.
    void SetSchedule(int c, int onSeconds, int offSeconds, bool offFirst) {
        timer.Item<QTimeEdit>(kOnTimePicker[c])->setTime(QTime(0, 0).addSecs(onSeconds));
        timer.Item<QTimeEdit>(kOffTimePicker[c])->setTime(QTime(0, 0).addSecs(offSeconds));
        timer.Item<QCheckBox>(kOffFirstBox[c])->setChecked(offFirst);
    }
    void ClickActive(int c) { ActiveButton(c)->click(); }
    // The clock has to move before Tick, which reads it. The time in between gets no ticks of its
    // own: going from t + 1 to t + 9 is a single tick.
    void TickAt(double seconds) {
        now = seconds;
        timer.Tick();
    }

    QPushButton* ActiveButton(int c) const { return timer.Item<QPushButton>(kActiveButton[c]); }
    QString Field(int c) const { return timer.Item<QLabel>(kTimerField[c])->text(); }
    QPushButton* ControlButton(int c) const {
        return control.Item<QPushButton>(ControlPageIds::kOnOffButton[c]);
    }

    // Tests work with offsets from this value. Assigning it alone moves the clock without a tick.
    double now = 5000;  // seconds on the page's clock
    // The timer page holds a pointer to this page, so this one is declared first: members are
    // destroyed in reverse order and the timer page goes before it.
    CControlPage control;
    CTimerPage timer;
};

}  // namespace

// Every test builds its own rig or page, so none depends on another having run. Qt Test pairs a
// test with its table by name, adding _data.
class TestTimerPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }
    // Runs before each test and each row of a table. The page loads its stored settings in
    // InitDialog, so durations saved by one test would otherwise become the start values of the
    // next.
    void init() { ClearStoredSettings(); }

    // On 10 s, off 5 s: the first phase, the change to the second and back,
    // then the stop click.
    void scheduleRunsItsPhases_data() {
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("offFirst");
        QTest::addColumn<bool>("startsOn");

        // The rows cross the first phase with the channel's state before the click. CH1 and CH5
        // have to be switched to enter their first phase, CH2 and CH6 are in it already.
        QTest::newRow("CH1 on first, channel off") << 0 << false << false;
        QTest::newRow("CH2 on first, channel already on") << 1 << false << true;
        QTest::newRow("CH5 off first, channel on") << 4 << true << true;
        QTest::newRow("CH6 off first, channel already off") << 5 << true << false;
    }
    void scheduleRunsItsPhases() {
        QFETCH(int, channel);
        QFETCH(bool, offFirst);
        QFETCH(bool, startsOn);
        const int c = channel;

        CTimerRig rig;
        QVERIFY(rig.Prepare());
        if (startsOn) {
            rig.ControlButton(c)->click();
            QCOMPARE(rig.Flush(), QStringList{On(c)});
        }
        rig.SetSchedule(c, 10, 5, offFirst);
        // The on phase gets the 10 s and the off phase the 5 s in either order. On first gives
        // first = 10 and second = 5; off first gives 5 and 10.
        const bool firstOn = !offFirst;
        const int first = firstOn ? 10 : 5;
        const int second = firstOn ? 5 : 10;
        // Both arrays are indexed by a bool, false for off and true for on, so [firstOn] is the
        // first phase and [!firstOn] the second.
        const QString caption[] = {QStringLiteral("off"), QStringLiteral("on")};
        const QString command[] = {Off(c), On(c)};

        const double t = rig.now;
        rig.ClickActive(c);
        // A channel already in its first phase is not switched again.
        QCOMPARE(rig.Flush(), startsOn == firstOn ? QStringList{} : QStringList{command[firstOn]});
        // The field shows the full duration right after the click, before any tick.
        QCOMPARE(rig.Field(c), CTimerPage::FormatDuration(first));
        QCOMPARE(rig.ActiveButton(c)->text(), QStringLiteral("Active"));
        QVERIFY(rig.ActiveButton(c)->isChecked());
        QCOMPARE(rig.ControlButton(c)->text(), caption[firstOn]);
        QVERIFY(!rig.ControlButton(c)->isEnabled());

        rig.TickAt(t + 1);
        QCOMPARE(rig.Field(c), CTimerPage::FormatDuration(first - 1));
        // The last tick before the change. The empty Flush below covers both ticks since the
        // click: counting down sends nothing.
        rig.TickAt(t + first - 1);
        QCOMPARE(rig.Field(c), QStringLiteral("00:00:01"));
        QCOMPARE(rig.Flush(), QStringList{});

        // The phase ends in the tick that reaches its full time, and the same tick starts the
        // next. For CH1 the tick at t + 10 sends P1OFF and shows 00:00:05, t + 14 shows 00:00:01,
        // and t + 15 switches on again.
        rig.TickAt(t + first);
        QCOMPARE(rig.Flush(), QStringList{command[!firstOn]});
        QCOMPARE(rig.Field(c), CTimerPage::FormatDuration(second));
        QCOMPARE(rig.ControlButton(c)->text(), caption[!firstOn]);
        QVERIFY(!rig.ControlButton(c)->isEnabled());

        rig.TickAt(t + first + second - 1);
        QCOMPARE(rig.Field(c), QStringLiteral("00:00:01"));
        rig.TickAt(t + first + second);
        QCOMPARE(rig.Flush(), QStringList{command[firstOn]});
        QCOMPARE(rig.ControlButton(c)->text(), caption[firstOn]);
        // Asks the simulated board itself, so the command has arrived there and not just changed a
        // caption.
        QCOMPARE(rig.sim.IsChannelRunning(c), firstOn);

        // Stopping switches off even a channel that is off already.
        rig.ClickActive(c);
        QCOMPARE(rig.Flush(), QStringList{Off(c)});
        QCOMPARE(rig.Field(c), QStringLiteral("---"));
        QCOMPARE(rig.ActiveButton(c)->text(), QStringLiteral("Inactive"));
        QVERIFY(!rig.ActiveButton(c)->isChecked());
        QCOMPARE(rig.ControlButton(c)->text(), QStringLiteral("off"));
        QVERIFY(rig.ControlButton(c)->isEnabled());
        // Far past the end of any phase, so a schedule still running would switch at this tick.
        rig.TickAt(t + 100);
        QCOMPARE(rig.Flush(), QStringList{});
    }

    // Clicks and ticks fall anywhere within a second: every phase, the first
    // included, lasts at least its set time and at most one tick longer.
    void everyPhaseLastsItsSetTime_data() {
        QTest::addColumn<double>("click");  // fraction of a second after a whole one
        QTest::addColumn<double>("tick");   // where in each second the ticks land
        QTest::addColumn<int>("onSeconds");
        QTest::addColumn<int>("offSeconds");
        // Click at 6000.45, 3 s on: due at 6003.45, but the first tick after that is at 6004.02,
        // so the phase lasts 3.57 s.
        QTest::newRow("click late, ticks early") << 0.45 << 0.02 << 3 << 2;
        QTest::newRow("click just before a tick") << 0.01 << 0.02 << 3 << 2;
        // The tick at 6001.02 comes 0.99 s after the click at 6000.03, too early for a 1 s phase.
        // It ends at 6002.02 after 1.99 s, close to the upper limit.
        QTest::newRow("click just after a tick") << 0.03 << 0.02 << 1 << 1;
        QTest::newRow("click at the end of a second") << 0.999 << 0.5 << 2 << 5;
        QTest::newRow("click on a whole second") << 0.0 << 0.0 << 3 << 2;
        QTest::newRow("zero on time") << 0.7 << 0.1 << 0 << 2;
    }
    void everyPhaseLastsItsSetTime() {
        QFETCH(double, click);
        QFETCH(double, tick);
        QFETCH(int, onSeconds);
        QFETCH(int, offSeconds);

        CTimerRig rig;
        QVERIFY(rig.Prepare());
        rig.SetSchedule(0, onSeconds, offSeconds, false);
        const double whole = 6000;
        rig.now = whole + click;
        rig.ClickActive(0);
        // The gate's state already shows the switch without a Flush, which lets the loop below
        // follow the phases by state alone.
        QVERIFY(rig.gate.State().IsChannelOn(0));

        double phaseStart = rig.now;
        bool on = true;
        int phases = 0;
        // The limit of 40 ticks makes a stuck schedule fail at the phase count below instead of
        // looping forever. The longest row needs about 15 s for its four phases.
        for (int second = 0; second < 40 && phases < 4; ++second) {
            const double at = whole + second + tick;
            if (at <= whole + click)
                continue;  // ticks before the click
            rig.TickAt(at);
            if (rig.gate.State().IsChannelOn(0) == on)
                continue;
            // Compared without a tolerance. Between 6000 and 6040 doubles are evenly spaced, so
            // two tick times with the same fraction differ by an exact whole number, as 6006.02 -
            // 6004.02 does.
            const double lasted = at - phaseStart;
            // Here on still names the phase that just ended; it is flipped only after the check.
            const int set = on ? onSeconds : offSeconds;
            QVERIFY2(lasted >= set && lasted <= set + 1.0,
                     qPrintable(QStringLiteral("phase %1 (%2) lasted %3 s, set %4 s")
                                    .arg(phases + 1)
                                    .arg(on ? "on" : "off")
                                    .arg(lasted)
                                    .arg(set)));
            on = !on;
            phaseStart = at;
            ++phases;
        }
        // Four phases check each of the two durations twice, once for the phase begun by the click
        // and then for those begun by ticks.
        QCOMPARE(phases, 4);
        rig.Flush();
    }

    void zeroOnTimeEndsAtTheNextTick() {
        CTimerRig rig;
        QVERIFY(rig.Prepare());
        rig.SetSchedule(2, 0, 5, false);
        rig.ClickActive(2);
        QCOMPARE(rig.Flush(), QStringList{On(2)});
        QCOMPARE(rig.Field(2), QStringLiteral("00:00:00"));
        // Zero seconds have passed and zero were set, so the limit counts as reached when equal. A
        // zero phase is not skipped, though: the channel is switched on and stays on until a tick.
        rig.TickAt(rig.now);  // not even a second later
        QCOMPARE(rig.Flush(), QStringList{Off(2)});
        QCOMPARE(rig.Field(2), QStringLiteral("00:00:05"));
    }

    void scheduleKeepsRunningWhenRowsAreLocked() {
        CTimerRig rig;
        QVERIFY(rig.Prepare());
        rig.SetSchedule(0, 10, 5, false);
        rig.ClickActive(0);
        QCOMPARE(rig.Flush(), QStringList{On(0)});
        const double t = rig.now;

        // Locking greys the row, including the button that would stop the schedule, but the ticks
        // keep switching the channel.
        rig.timer.DisableAllChannels();
        QVERIFY(!rig.ActiveButton(0)->isEnabled());
        rig.TickAt(t + 10);
        QCOMPARE(rig.Flush(), QStringList{Off(0)});
        rig.TickAt(t + 15);
        QCOMPARE(rig.Flush(), QStringList{On(0)});
    }

    // The box counts when a schedule starts; its state is what is saved.
    void offFirstIsReadAtStartOnly() {
        CTimerRig rig;
        QVERIFY(rig.Prepare());
        rig.SetSchedule(1, 10, 5, false);
        rig.ClickActive(1);
        QCOMPARE(rig.Flush(), QStringList{On(1)});
        const double t = rig.now;

        rig.timer.Item<QCheckBox>(kOffFirstBox[1])->setChecked(true);
        rig.TickAt(t + 9);
        QCOMPARE(rig.Flush(), QStringList{});
        rig.TickAt(t + 10);
        QCOMPARE(rig.Flush(), QStringList{Off(1)});

        // This click stops the schedule in its off phase, hence a second off command.
        rig.ClickActive(1);
        QCOMPARE(rig.Flush(), QStringList{Off(1)});
        // Moves the clock without a tick. The new schedule counts from the click at t + 20, not
        // from the old one's start.
        rig.now = t + 20;
        rig.ClickActive(1);  // now off first: the channel stays off
        QCOMPARE(rig.Flush(), QStringList{});
        QCOMPARE(rig.Field(1), QStringLiteral("00:00:05"));

        rig.timer.SaveTimerSettings();
        TimerSettings saved;
        ::LoadTimerSettings(saved);
        QVERIFY(saved.offFirst[1]);
        QVERIFY(!saved.offFirst[0]);
    }

    // A picker changed while its schedule runs counts from the next tick.
    void durationsAreReadAtEveryTick() {
        CTimerRig rig;
        QVERIFY(rig.Prepare());
        rig.SetSchedule(3, 60, 60, false);
        rig.ClickActive(3);
        QCOMPARE(rig.Flush(), QStringList{On(3)});
        const double t = rig.now;
        rig.TickAt(t + 5);
        QCOMPARE(rig.Field(3), QStringLiteral("00:00:55"));
        // 5 s of the phase have passed, so with the on time cut from 60 s to 5 s the next tick
        // ends it, even at the same clock value. An end time fixed at the start would have kept
        // the channel on until t + 60.
        rig.timer.Item<QTimeEdit>(kOnTimePicker[3])->setTime(QTime(0, 0, 5));
        rig.TickAt(t + 5);
        QCOMPARE(rig.Flush(), QStringList{Off(3)});
    }

    void rowsFollowTheReportedDriver_data() {
        QTest::addColumn<QList<int>>("drivers");
        QTest::addColumn<QList<int>>("enabledRows");
        QTest::newRow("prepared") << QList<int>{} << QList<int>{};
        QTest::newRow("kv-Altis4") << QList<int>{1} << QList<int>{0, 1, 2, 3};
        QTest::newRow("kv-Altis") << QList<int>{2} << QList<int>{4};
        QTest::newRow("kv-Salva") << QList<int>{3} << QList<int>{4};
        QTest::newRow("kv-Tovan") << QList<int>{4} << QList<int>{5};
        QTest::newRow("driver 5") << QList<int>{5} << QList<int>{};
        // Each report replaces the one before, so the final 0 locks the rows that 1, 3 and 4 had
        // enabled.
        QTest::newRow("driver 0 after all") << QList<int>{1, 3, 4, 0} << QList<int>{};
    }
    void rowsFollowTheReportedDriver() {
        QFETCH(QList<int>, drivers);
        QFETCH(QList<int>, enabledRows);
        CTimerPage page;
        page.InitDialog();
        // InitDialog starts the real one-second timer, which is why the rig stops it before using
        // its own clock.
        QVERIFY(page.TickTimer().isActive());
        QCOMPARE(page.TickTimer().interval(), 1000);
        for (int driver : drivers)
            page.OnDriverInstalled(driver);
        for (int c = 0; c < kChannelCount; ++c) {
            const bool enabled = enabledRows.contains(c);
            for (int id :
                 {kOnTimePicker[c], kOffTimePicker[c], kOffFirstBox[c], kActiveButton[c]}) {
                QVERIFY2(page.GetDlgItem(id)->isEnabled() == enabled,
                         qPrintable(QStringLiteral("control %1").arg(id)));
                // A greyed row says why; a usable one says nothing of it.
                QCOMPARE(page.GetDlgItem(id)->toolTip(),
                         enabled ? QString()
                                 : QStringLiteral("No board with a pump driver for CH%1 is "
                                                  "connected; connect one with the port list to "
                                                  "schedule it.")
                                       .arg(c + 1));
            }
            QCOMPARE(page.Item<QLabel>(kTimerField[c])->text(), QStringLiteral("---"));
        }
    }

    // The port picked again while CH1's schedule runs: the reconnect reports
    // the drivers, but the schedule still owns CH1's button, and its caption
    // tells what the board was told (Disconnect switched every pump off).
    void scheduledButtonStaysLockedAcrossAReconnect() {
        CTimerRig rig;
        QVERIFY(rig.Prepare());
        rig.SetSchedule(0, 10, 5, false);
        rig.ClickActive(0);
        QCOMPARE(rig.Flush(), QStringList{On(0)});
        QCOMPARE(rig.ControlButton(0)->text(), QStringLiteral("on"));

        // What the main window does when the port is picked again.
        rig.link.Disconnect();
        rig.link.WaitIdle();
        rig.control.DisableAllChannels();
        rig.timer.DisableAllChannels();
        // Shows that the lock took effect, so that finding CH2 enabled at the end proves the
        // reconnect released it.
        QVERIFY(!rig.ControlButton(1)->isEnabled());
        QCOMPARE(rig.ControlButton(0)->text(), QStringLiteral("off"));
        rig.link.portName = QStringLiteral("SIM1");
        QFuture<bool> connected = rig.link.Connect();
        // The link has to finish its work first; only then can the event loop deliver the
        // continuation that completes the future. isFinished is checked before result, which would
        // block on an unfinished future.
        rig.link.WaitIdle();
        QCoreApplication::processEvents();  // the connect's continuation
        QVERIFY(connected.isFinished() && connected.result());
        rig.AnnounceDrivers(rig.control, rig.timer);

        QVERIFY(!rig.ControlButton(0)->isEnabled());
        QCOMPARE(rig.ControlButton(0)->text(), QStringLiteral("off"));
        // The same announcement frees CH2, so CH1 stays locked because of its schedule and not
        // because the drivers went unreported.
        QVERIFY(rig.ControlButton(1)->isEnabled());
    }

    // A channel the regulation holds cannot be scheduled, and a schedule that
    // ends gives back only what it held.
    void scheduleRespectsAnotherOwner() {
        CTimerRig rig;
        CFakePrompts prompts;
        QVERIFY(rig.Prepare());
        QVERIFY(rig.gate.TakeOutput(Output::Ch5, CommandSource::Regulation));
        QVERIFY(!rig.ControlButton(4)->isEnabled());
        rig.SetSchedule(4, 10, 5, false);
        rig.ClickActive(4);
        QCOMPARE(prompts.boxes.size(), 1);
        QVERIFY(prompts.boxes[0].text.contains(QStringLiteral("CH5 is driven by the regulation")));
        // A click toggles a checkable button by itself, so a refused start has to set it back.
        QVERIFY(!rig.ActiveButton(4)->isChecked());
        QCOMPARE(rig.Field(4), QStringLiteral("---"));
        // Longer than both phases together, so a schedule that had started in spite of the refusal
        // would have sent something.
        rig.TickAt(rig.now + 30);
        QCOMPARE(rig.Flush(), QStringList{});
        QCOMPARE(rig.gate.OwnerOf(Output::Ch5), CommandSource::Regulation);
        QVERIFY(!rig.ControlButton(4)->isEnabled());

        // CH6 scheduled, then stopped: CH5 stays with the regulation.
        rig.SetSchedule(5, 10, 5, false);
        rig.ClickActive(5);
        rig.ClickActive(5);
        // Stopping hands the output back to manual control, which unlocks its button on the
        // control page.
        QCOMPARE(rig.gate.OwnerOf(Output::Ch6), CommandSource::Manual);
        QVERIFY(rig.ControlButton(5)->isEnabled());
        QVERIFY(!rig.ControlButton(4)->isEnabled());
    }

    void settingsRoundTrip() {
        TimerSettings stored;
        stored.onSeconds[0] = 10;
        stored.offSeconds[0] = 3599;
        stored.offFirst[2] = true;
        stored.onSeconds[5] = 90000;  // longer than the picker can show
        ::SaveTimerSettings(stored);
        {
            CTimerPage page;
            page.InitDialog();
            QCOMPARE(page.Item<QTimeEdit>(kOnTimePicker[0])->time(), QTime(0, 0, 10));
            QCOMPARE(page.Item<QTimeEdit>(kOffTimePicker[0])->time(), QTime(0, 59, 59));
            QCOMPARE(page.Item<QTimeEdit>(kOnTimePicker[1])->time(), QTime(0, 1));
            // 90000 s is 25 hours. The picker stops at its largest time and does not wrap round to
            // 01:00:00.
            QCOMPARE(page.Item<QTimeEdit>(kOnTimePicker[5])->time(), QTime(23, 59, 59));
            QCOMPARE(page.Item<QTimeEdit>(kOnTimePicker[0])->displayFormat(),
                     QStringLiteral("HH:mm:ss"));
            QVERIFY(page.Item<QCheckBox>(kOffFirstBox[2])->isChecked());
            QVERIFY(!page.Item<QCheckBox>(kOffFirstBox[1])->isChecked());

            page.Item<QTimeEdit>(kOffTimePicker[4])->setTime(QTime(1, 2, 3));
            page.Item<QCheckBox>(kOffFirstBox[2])->setChecked(false);
            page.Item<QCheckBox>(kOffFirstBox[5])->setChecked(true);
            // Saves what the controls show, so the 90000 s loaded for CH6 is written back as
            // 23:59:59, which is 86399 s.
            page.SaveTimerSettings();
        }
        TimerSettings saved;
        ::LoadTimerSettings(saved);
        QCOMPARE(saved.onSeconds[0], 10);
        QCOMPARE(saved.offSeconds[0], 3599);
        // 1:02:03 is 3600 + 120 + 3 seconds.
        QCOMPARE(saved.offSeconds[4], 3723);
        QCOMPARE(saved.onSeconds[5], 86399);
        // A cleared box must be written as well; saving only the ticked ones would leave the old
        // true in the store.
        QVERIFY(!saved.offFirst[2]);
        QVERIFY(saved.offFirst[5]);
    }
};

// Supplies main with the application object that widgets need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestTimerPage)
#include "tst_timer_page.moc"
