/*
 * Drives an AlarmMonitor through a real CommandGate onto a fake link, then checks which alarms are
 * raised and what reaches the wire. Gate and monitor share one virtual clock, so a hold time of a
 * second costs no real waiting: a test moves the clock first and then calls OnValue, Poll or
 * OnState. Values come in through OnValue or OnState, while Poll judges holds and silent streams
 * as time passes. Each test builds its own rig, so alarms, rules and wire text never carry over.
 * The error log is the shared part, and its folder is set before the first test runs.
 */
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "board/ReplyParser.h"
#include "core/AlarmMonitor.h"
#include "core/CommandGate.h"
#include "core/SafetyFakes.h"
#include "settings/ErrorLog.h"

namespace {

// What FakeLink::AllOff writes when both valves are to be closed. The lists are compared by
// position, so a change in the order there has to be made here too.
const QStringList kAllOffWire = {"off 0", "off 1", "off 2",          "off 3",         "off 4",
                                 "off 5", "stop",  "valve 1 closed", "valve 2 closed"};

// A board, its gate and the monitor, on one clock the test moves.
struct Rig {
    // Link, state and clock are default-constructed before this list runs. The monitor gets the
    // gate and not the link, so its switch-offs take the same way as other commands.
    Rig() : gate(link, state, &clock), monitor(gate, &clock) {}

    // Changes one rule in a copy of the present settings and hands the whole set back, so rules
    // set earlier for other sensors stay in force.
    void Rule(SensorKind kind, const AlarmRule& rule) {
        AlarmSettings settings = monitor.Settings();
        settings.rules[int(kind)] = rule;
        monitor.SetSettings(settings);
    }
    // The value at the given time, then a refresh.
    void At(qint64 ms, SensorKind kind, double value) {
        // The clock moves before the value is given, so the value counts from this time and not
        // from the previous step. Within a test the times only go up.
        clock.AdvanceTo(std::chrono::milliseconds(ms));
        monitor.OnValue(kind, value);
        monitor.Poll();
    }

    // The order of these members matters. They are constructed from top to bottom and destroyed in
    // reverse, so the link, clock and state exist before the gate that takes them, and the gate
    // before the monitor that takes it.
    FakeLink link;
    VirtualClock clock;
    BoardState state;
    CommandGate gate;
    AlarmMonitor monitor;
};

// Sets only the high side; low side, hysteresis and channels keep the defaults of AlarmRule.
// Nothing in it is tied to pressure, so the gas flow test uses it as well.
AlarmRule HighPressure(double high, int holdMs, AlarmAction action) {
    AlarmRule rule;
    rule.hasHigh = true;
    rule.high = high;
    rule.holdMs = holdMs;
    rule.action = action;
    return rule;
}

}  // namespace

// QtTest runs the private slots one by one and calls initTestCase once before them. A slot ending
// in _data fills the table for the test of the same name, which then runs once per row.
class TestAlarmMonitor : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pressureHeldAboveThresholdSwitchesAllOff();
    void shorterExcursionsDoNothing();
    void holdRunsOutBetweenValues();
    void hysteresisStopsChatter();
    void lowSideAndChannelsOff();
    void noteNeedsNoAcknowledgement();
    void silentStreamTurnsStale();
    void stateCountsFeedOnlyNewValues();
    void lostPortAbortsRuns();
    void alarmsNameQuantitiesAsThePanel_data();
    void alarmsNameQuantitiesAsThePanel();
    void beyondFollowsTheValueNotTheAlarm();

private:
    // Lives as long as the test object and is deleted with its contents afterwards, so the log
    // stays readable for the whole run.
    QTemporaryDir m_dir;
};

void TestAlarmMonitor::initTestCase() {
    // The error log goes to the user's data folder, here a temporary one.
    QVERIFY(m_dir.isValid());
    // Has to happen before the first alarm is logged, or the entries would land in the real data
    // folder of whoever runs the test.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
}

// The hold starts with the 650 at 100 ms. At 1099 ms it has lasted 999 ms, one short of the rule;
// at 1100 ms it has lasted exactly 1000 ms, and that is enough. The value may move during the hold
// as long as it stays above 500.
void TestAlarmMonitor::pressureHeldAboveThresholdSwitchesAllOff() {
    Rig rig;
    rig.Rule(SensorKind::Pressure, HighPressure(500, 1000, AlarmAction::AllOff));
    QSignalSpy raised(&rig.monitor, &AlarmMonitor::alarmRaised);

    rig.At(0, SensorKind::Pressure, 400);
    rig.At(100, SensorKind::Pressure, 650);
    rig.At(1099, SensorKind::Pressure, 640);
    // Take empties the wire as it reads it, so each later check sees only what was sent since the
    // one before.
    QVERIFY(rig.link.Take().isEmpty());
    QCOMPARE(raised.count(), 0);

    rig.At(1100, SensorKind::Pressure, 630);  // held for the whole hold time
    QCOMPARE(rig.link.Take(), kAllOffWire);
    QCOMPARE(raised.count(), 1);
    QCOMPARE(rig.monitor.UnacknowledgedCount(), 1);

    // The value falls back: the alarm stays latched and nothing is sent again.
    rig.At(1200, SensorKind::Pressure, 100);
    rig.At(5000, SensorKind::Pressure, 100);
    QCOMPARE(rig.monitor.UnacknowledgedCount(), 1);
    QVERIFY(rig.link.Take().isEmpty());

    const int id = rig.monitor.Alarms().back().id;
    rig.monitor.Acknowledge(id);
    QCOMPARE(rig.monitor.UnacknowledgedCount(), 0);
    QVERIFY(rig.monitor.Alarms().back().acknowledgedAt.isValid());

    // The alarm and its acknowledgement are in the event history and the error log.
    QStringList events;
    for (const SafetyEvent& e : rig.monitor.Events())
        events << e.text;
    // The text carries the 630 that was current when the hold ran out, not the 650 that started
    // it. Exactly one match also shows that the later polls did not record the alarm again.
    QVERIFY2(events.filter(QStringLiteral("Pressure 630 mbar above 500 mbar")).size() == 1,
             qPrintable(events.join('\n')));
    QCOMPARE(events.filter(QStringLiteral("acknowledged")).size(), 1);
    QFile log(ErrorLogPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(log.readAll());
    // The id ties the log line to this alarm, and the words in brackets name the action that was
    // taken.
    QVERIFY(logText.contains(QStringLiteral("Alarm %1 (all off): Pressure 630 mbar").arg(id)));
    QVERIFY(logText.contains(QStringLiteral("Alarm %1 acknowledged").arg(id)));
}

void TestAlarmMonitor::shorterExcursionsDoNothing() {
    Rig rig;
    rig.Rule(SensorKind::Pressure, HighPressure(500, 1000, AlarmAction::AllOff));
    // Two excursions of 900 ms with a dip between: each starts its hold anew.
    rig.At(0, SensorKind::Pressure, 600);
    rig.At(900, SensorKind::Pressure, 600);
    rig.At(950, SensorKind::Pressure, 480);
    rig.At(1000, SensorKind::Pressure, 600);
    rig.At(1900, SensorKind::Pressure, 600);
    rig.At(1950, SensorKind::Pressure, 500);  // at the threshold is not above it
    // If 500 counted as above, the hold begun at 1000 ms would long be over by now and the alarm
    // would show here.
    rig.At(3000, SensorKind::Pressure, 500);
    QVERIFY(rig.link.Take().isEmpty());
    QVERIFY(rig.monitor.Alarms().empty());
}

// Poll alone must be able to raise the alarm. Judging the hold only when a value arrives would
// delay the switch-off until the next reading, however late that is.
void TestAlarmMonitor::holdRunsOutBetweenValues() {
    Rig rig;
    rig.Rule(SensorKind::Pressure, HighPressure(500, 1000, AlarmAction::AllOff));
    rig.At(0, SensorKind::Pressure, 700);
    rig.clock.AdvanceTo(std::chrono::milliseconds(999));
    rig.monitor.Poll();
    QVERIFY(rig.link.Take().isEmpty());
    rig.clock.AdvanceTo(std::chrono::milliseconds(1000));
    rig.monitor.Poll();  // no new value, but the last one has been above for the hold time
    QCOMPARE(rig.link.Take(), kAllOffWire);
}

void TestAlarmMonitor::hysteresisStopsChatter() {
    Rig rig;
    AlarmRule rule = HighPressure(500, 0, AlarmAction::Warn);
    rule.hysteresis = 50;
    rig.Rule(SensorKind::Pressure, rule);
    // With no hold time, 510 raises at once. 480, 505, 460 and 520 all stay above 500 - 50 = 450,
    // so the alarm is not rearmed. 449 rearms it and the last 510 raises the second. Without the
    // band 505 and 520 would have raised alarms too.
    const double values[] = {510, 480, 505, 460, 520, 449, 510};
    // Only the value back below 450 rearms the alarm: two alarms, not four.
    for (int i = 0; i < int(std::size(values)); ++i)
        rig.At(i * 100, SensorKind::Pressure, values[i]);
    QCOMPARE(rig.monitor.Alarms().size(), std::size_t(2));
    // An alarm keeps the value that raised it; the later 505 and 520 leave no trace in the list.
    QCOMPARE(rig.monitor.Alarms()[0].value, 510.0);
    QCOMPARE(rig.monitor.Alarms()[1].value, 510.0);
    QCOMPARE(rig.monitor.UnacknowledgedCount(), 2);
    rig.monitor.AcknowledgeAll();
    QCOMPARE(rig.monitor.UnacknowledgedCount(), 0);
    QVERIFY(rig.link.Take().isEmpty());  // warn sends nothing
}

void TestAlarmMonitor::lowSideAndChannelsOff() {
    Rig rig;
    AlarmRule rule;
    rule.hasLow = true;
    rule.low = 10;
    rule.hasHigh = true;
    rule.high = 100;
    rule.holdMs = 200;
    rule.action = AlarmAction::ChannelsOff;
    // Bit n stands for channel n counted from 0, so bits 0 and 2 become "off 0" and "off 2" on the
    // wire.
    rule.channels = 0b000101;  // CH1 and CH3
    rig.Rule(SensorKind::LiquidFlow, rule);
    // The timer holds CH1 when the alarm comes. The switch-off must still get through, or an
    // output in use by a program could not be stopped.
    QVERIFY(rig.gate.TakeOutput(Output::Ch1, CommandSource::Timer));  // safety overrides it
    rig.At(0, SensorKind::LiquidFlow, 5);
    rig.At(199, SensorKind::LiquidFlow, 5);
    QVERIFY(rig.link.Take().isEmpty());
    rig.At(200, SensorKind::LiquidFlow, 5);
    QCOMPARE(rig.link.Take(), QStringList({"off 0", "off 2"}));
    // Both sides are set in this rule, and 5 is below the low limit of 10, so the alarm has to say
    // which side was crossed.
    QCOMPARE(rig.monitor.Alarms().back().kind, SafetyAlarm::Kind::Low);
}

// A note is listed as an alarm but is not counted as waiting for acknowledgement, and it sends
// nothing. The value 2 is above the limit of 1 and the hold is 0, so it comes with the first
// value.
void TestAlarmMonitor::noteNeedsNoAcknowledgement() {
    Rig rig;
    rig.Rule(SensorKind::GasFlow, HighPressure(1, 0, AlarmAction::Note));
    rig.At(0, SensorKind::GasFlow, 2);
    QCOMPARE(rig.monitor.Alarms().size(), std::size_t(1));
    QCOMPARE(rig.monitor.UnacknowledgedCount(), 0);
    QVERIFY(rig.link.Take().isEmpty());
}

void TestAlarmMonitor::silentStreamTurnsStale() {
    Rig rig;
    AlarmSettings settings;
    // No sensor has a rule here, so the alarms below come from the missing data alone.
    settings.noDataAction = AlarmAction::AllOff;
    rig.monitor.SetSettings(settings);
    QSignalSpy stale(&rig.monitor, &AlarmMonitor::staleChanged);
    // The flags are set directly instead of through StreamOn, which would write to the wire and
    // spoil the comparison with the all-off list.
    rig.link.streams[int(SensorKind::LiquidFlow)] = true;
    rig.link.streams[int(SensorKind::Pressure)] = true;

    // For a stream that has not sent anything yet, the age counts from the first poll that sees it
    // on. Liquid flow is therefore measured from 0 ms, and pressure from its value at 500 ms.
    rig.monitor.Poll();  // the watch starts here
    rig.At(500, SensorKind::Pressure, 100);
    rig.clock.AdvanceTo(std::chrono::milliseconds(2000));
    rig.monitor.Poll();
    QVERIFY(!rig.monitor.IsStale(SensorKind::LiquidFlow));  // 2 s, not longer
    rig.clock.AdvanceTo(std::chrono::milliseconds(2001));
    rig.monitor.Poll();
    QVERIFY(rig.monitor.IsStale(SensorKind::LiquidFlow));  // never sent a value
    QVERIFY(!rig.monitor.IsStale(SensorKind::Pressure));
    // Only liquid flow is stale so far, and its alarm switches everything off once.
    QCOMPARE(rig.link.Take(), kAllOffWire);
    QCOMPARE(rig.monitor.Alarms().back().kind, SafetyAlarm::Kind::NoData);

    rig.clock.AdvanceTo(std::chrono::milliseconds(2501));
    rig.monitor.Poll();
    QVERIFY(rig.monitor.IsStale(SensorKind::Pressure));
    // 2501 - 500 = 2001 ms, the first millisecond past the limit of 2000.
    QCOMPARE(rig.monitor.AgeMs(SensorKind::Pressure), 2001);
    QCOMPARE(rig.monitor.Alarms().size(), std::size_t(2));
    // Clears the wire of what the second alarm sent; its text is not compared.
    rig.link.Take();

    // Silence goes on: no second alarm. A value clears the stale look.
    rig.clock.AdvanceTo(std::chrono::milliseconds(9000));
    rig.monitor.Poll();
    QCOMPARE(rig.monitor.Alarms().size(), std::size_t(2));
    rig.At(9100, SensorKind::Pressure, 100);
    QVERIFY(!rig.monitor.IsStale(SensorKind::Pressure));

    // A stream switched off is not watched.
    rig.link.streams[int(SensorKind::LiquidFlow)] = false;
    rig.monitor.Poll();
    QVERIFY(!rig.monitor.IsStale(SensorKind::LiquidFlow));
    // Liquid flow turns stale at 2001 ms and pressure at 2501 ms; pressure clears with its value
    // at 9100 ms and liquid flow when its stream goes off. The polls in between must not signal
    // again.
    QCOMPARE(stale.count(), 4);  // two on, two off
}

void TestAlarmMonitor::stateCountsFeedOnlyNewValues() {
    Rig rig;
    rig.Rule(SensorKind::Pressure, HighPressure(500, 300, AlarmAction::Warn));
    DeviceState state;
    // The device state holds bar while rules and alarms use mbar, so the monitor has to multiply
    // by 1000 before it compares: 0.6 becomes 600, above the limit of 500.
    state.pressure = 0.6;  // bar: 600 mbar
    state.valueCount[int(SensorKind::Pressure)] = 1;
    rig.clock.AdvanceTo(std::chrono::milliseconds(0));
    rig.monitor.OnState(state);
    rig.clock.AdvanceTo(std::chrono::milliseconds(400));
    rig.monitor.OnState(state);  // the same value, no new count: the hold is not evaluated
    QVERIFY(rig.monitor.Alarms().empty());
    // Only the raised count marks a reading as new. The hold began at 0 ms with count 1, so this
    // reading at 400 ms finds the 300 ms over and raises the alarm.
    state.valueCount[int(SensorKind::Pressure)] = 2;
    rig.monitor.OnState(state);
    QCOMPARE(rig.monitor.Alarms().size(), std::size_t(1));
    QCOMPARE(rig.monitor.Alarms().back().value, 600.0);
}

// With the port gone no switch-off can reach the board, so the wire stays empty. What remains is
// to ask for running protocols to be aborted, through the gate's signal, and to leave an alarm
// that someone must acknowledge.
void TestAlarmMonitor::lostPortAbortsRuns() {
    Rig rig;
    QSignalSpy abort(&rig.gate, &CommandGate::protocolAbortRequested);
    rig.link.connected = false;
    rig.monitor.OnPortLost(QStringLiteral("SIM1"));
    QCOMPARE(abort.count(), 1);
    QVERIFY(rig.link.Take().isEmpty());
    QCOMPARE(rig.monitor.Alarms().back().kind, SafetyAlarm::Kind::PortLost);
    QCOMPARE(rig.monitor.UnacknowledgedCount(), 1);
}

// Provides a main function without a GUI. The tests defined below it still run, because moc takes
// the slots from the class declaration and not from where their bodies stand.
QTEST_GUILESS_MAIN(TestAlarmMonitor)
#include "tst_alarm_monitor.moc"

// An alarm names its quantity as the sensor panel does, with the panel's unit.
void TestAlarmMonitor::alarmsNameQuantitiesAsThePanel_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("flow") << int(SensorKind::LiquidFlow) << "Liquid Flow 2 ul/min above 1 ul/min";
    QTest::newRow("pressure") << int(SensorKind::Pressure) << "Pressure 2 mbar above 1 mbar";
    // Thermal conductivity has no unit, so no gap or placeholder may appear between the number and
    // "above".
    QTest::newRow("conductivity") << int(SensorKind::ThermConduct) << "Therm. Conduct. 2 above 1";
    QTest::newRow("analog1") << int(SensorKind::Analog1) << "Analog 1 2 V above 1 V";
    QTest::newRow("analog3") << int(SensorKind::Analog3) << "Analog 3 2 V above 1 V";
    QTest::newRow("gasFlow") << int(SensorKind::GasFlow) << "Gas Flow 2 sccm above 1 sccm";
}

void TestAlarmMonitor::alarmsNameQuantitiesAsThePanel() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    Rig rig;
    AlarmRule rule;
    rule.hasHigh = true;
    rule.high = 1;
    rule.holdMs = 0;
    rule.action = AlarmAction::Note;
    rig.Rule(SensorKind(kind), rule);
    rig.At(0, SensorKind(kind), 2);
    QCOMPARE(rig.monitor.Alarms().size(), std::size_t(1));
    // Only the beginning is compared, so the alarm text may go on after the limit.
    QVERIFY2(rig.monitor.Alarms().back().text.startsWith(text),
             qPrintable(rig.monitor.Alarms().back().text));
}

// Where the value is against the thresholds: from the first value past one,
// through the hold, the alarm and its acknowledgement, until it is back inside
// (the hysteresis band included, which is inside the threshold).
void TestAlarmMonitor::beyondFollowsTheValueNotTheAlarm() {
    Rig rig;
    AlarmRule rule = HighPressure(500, 1000, AlarmAction::Warn);
    rule.hasLow = true;
    rule.low = 100;
    rule.hysteresis = 50;
    rig.Rule(SensorKind::Pressure, rule);
    using Kind = SafetyAlarm::Kind;
    QCOMPARE(rig.monitor.Beyond(SensorKind::Pressure), std::nullopt);  // no value yet
    struct Step {
        qint64 ms;
        double value;
        bool acknowledge;
        std::optional<Kind> beyond;
    };
    // High shows from 100 ms, long before the alarm at 2000 ms, and outlives the acknowledgement
    // at 2100 ms. 480 is inside although the alarm is rearmed only below 450, and 500 lies on the
    // limit, which is not past it. In the same way 101 is inside the low limit of 100, without
    // waiting for the 50 of hysteresis.
    const Step steps[] = {
        {0, 300, false, std::nullopt},    {100, 600, false, Kind::High},
        {2000, 610, false, Kind::High},   {2100, 620, true, Kind::High},
        {2200, 480, false, std::nullopt}, {2300, 500, false, std::nullopt},
        {2400, 90, false, Kind::Low},     {4000, 90, true, Kind::Low},
        {4100, 101, false, std::nullopt},
    };
    for (const Step& step : steps) {
        rig.At(step.ms, SensorKind::Pressure, step.value);
        if (step.acknowledge) {
            // Makes sure there is an alarm to acknowledge: the high one has been held since 100 ms
            // and the low one since 2400 ms, both for more than 1000 ms.
            QVERIFY(rig.monitor.UnacknowledgedCount() > 0);
            rig.monitor.AcknowledgeAll();
            QCOMPARE(rig.monitor.UnacknowledgedCount(), 0);
        }
        QVERIFY2(rig.monitor.Beyond(SensorKind::Pressure) == step.beyond,
                 qPrintable(QStringLiteral("%1 at %2 ms").arg(step.value).arg(step.ms)));
    }
    QCOMPARE(rig.monitor.Beyond(SensorKind::ThermConduct), std::nullopt);  // no rule, no value
}
