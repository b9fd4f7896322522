// The calibration run against the simulated board: it steps a channel's drive,
// waits for the flow to settle, fits the curve, and gives the channel back
// whatever ends it.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "SimBoard.h"
#include "core/CalibrationWatch.h"
#include "core/Calibrator.h"
#include "core/Instrument.h"
#include "flow/CalibrationStore.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"

namespace {

// A fast plant: the flow sensor on CH1 alone, no pressure line.
SimOptions Plant() {
    // Each test builds its own board from these options. A test that needs other hardware copies
    // them and changes one field, as refusesToStart does with the drivers.
    SimOptions options;
    options.drivers = QStringLiteral("4AT");
    options.streamPeriodMs = 20;
    options.unpaced = true;
    options.tauMs = 40;
    options.seed = 5;
    options.flowLine = {1};
    options.pressureLine = {};
    return options;
}

// Six points from 40 to 240 V at 300 Hz on channel 0, which the gate knows as Output::Ch1. The
// tests change single fields of this plan, so keep it one that Start accepts.
CalibrationPlan QuickPlan() {
    CalibrationPlan plan;
    plan.channel = 0;
    plan.frequency = 300;
    plan.points = 6;
    plan.minAmplitude = 40;
    plan.maxAmplitude = 240;
    plan.settleWindowMs = 300;
    plan.settleTimeoutMs = 5000;
    return plan;
}

// Returns true once the link reports the flow stream as on. A refused command returns false at
// once, because the && then skips the wait. Call it after ConnectTo and before Calibrator::Start,
// which refuses to run without the stream.
bool StreamFlow(Instrument& instrument) {
    Verdict verdict;
    QFuture<ReplyStatus> reply =
        instrument.Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                                         CommandSource::Manual, {}, verdict);
    return verdict.allowed &&
           TickUntil(
               instrument, [&] { return instrument.Link().IsStreamOn(SensorKind::LiquidFlow); },
               3000);
}

}  // namespace

// QTest keeps its column values as QVariant, so the amplitude lists in spreadsTheSettings need
// their type made known to Qt. The macro has to stand at global scope, outside the anonymous
// namespace.
Q_DECLARE_METATYPE(std::vector<int>)

class TestCalibrator : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Both directories are members so that they outlive each single test; QTemporaryDir deletes
    // them when the test object goes.
    QTemporaryDir m_runtime;

private slots:
    // QtTest runs this once before the first test, so the environment is set before an Instrument
    // exists or a curve is saved.
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    // The measured points are the plant's steady flows, for water and for IPA.
    void measuresTheCurveEndToEnd_data() {
        QTest::addColumn<int>("fluid");
        QTest::newRow("water") << 0;
        QTest::newRow("IPA") << 1;
    }
    void measuresTheCurveEndToEnd() {
        QFETCH(int, fluid);
        CSimBoard sim(Plant());
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        QVERIFY(StreamFlow(instrument));
        // The fluid is chosen before the start, since a change during the run ends it, as
        // endsEarly shows.
        QVERIFY(instrument.Gate()
                    .Submit({BoardCommand::Op::SetFluid, 0, fluid}, CommandSource::Manual)
                    .allowed);

        Calibrator calibrator(instrument);
        // Both spies are attached before Start, so that no signal of the run can be missed.
        QSignalSpy measured(&calibrator, &Calibrator::stepMeasured);
        QSignalSpy finished(&calibrator, &Calibrator::finished);
        QString why;
        QVERIFY2(calibrator.Start(QuickPlan(), &why), qPrintable(why));
        // Checked without a tick in between: the channel must already belong to the calibration
        // when Start returns.
        QCOMPARE(instrument.Gate().OwnerOf(Output::Ch1), CommandSource::Calibration);
        // The user cannot drive the channel meanwhile.
        QVERIFY(!instrument.Gate()
                     .Submit({BoardCommand::Op::ChannelOff, 0, 0}, CommandSource::Manual)
                     .allowed);
        // The limit of 30000 ms equals the plan's settle timeout of 5000 ms times its six points.
        QVERIFY(TickUntil(
            instrument, [&] { return !finished.isEmpty(); }, 30000));
        QCOMPARE(finished.first().first().toBool(), true);
        QVERIFY2(calibrator.Error().isEmpty(), qPrintable(calibrator.Error()));
        QCOMPARE(measured.size(), 6);
        // The gaps widen upwards: 18, 33, 42, 50 and 57 V. The values match 40 + 200 * (i /
        // 5)^1.5, rounded: for i = 2 that is 40 + 50.6, so 91.
        QCOMPARE(calibrator.Amplitudes(), (std::vector<int>{40, 58, 91, 133, 183, 240}));
        QCOMPARE(calibrator.Fluid(), fluid);

        for (const CalibrationStep& step : calibrator.Steps()) {
            // An unsettled point would be compared while the flow still moves, so settling is
            // checked before the value.
            QVERIFY(step.settled);
            // The same plant formula that the board simulates, taken at the drive of this step.
            // The factor 1000 brings it to the unit of the measured flow, and the tolerance below
            // is 2 percent of the result.
            const double expected =
                1000.0 * CSimBoard::PumpFlow(0, int(step.point.drive), 300, fluid, 0);
            QVERIFY2(std::abs(step.point.flow - expected) < 0.02 * expected,
                     qPrintable(QStringLiteral("at %1 V: %2, plant %3")
                                    .arg(step.point.drive)
                                    .arg(step.point.flow)
                                    .arg(expected)));
        }
        // The curve may be absent, so it is tested before the first access through it; QVERIFY
        // leaves the test when it fails.
        const auto& curve = calibrator.Curve();
        QVERIFY(curve);
        QCOMPARE(curve->FrequencyHz(), 300.0);
        QCOMPARE(curve->Points().size(), std::size_t(6));
        // The band has to cover the curve's own points: no residual may be larger than it, in
        // either direction.
        for (double r : curve->Residuals())
            QVERIFY(std::abs(r) <= curve->Band());
        // Off and given back.
        QCOMPARE(instrument.Gate().OwnerOf(Output::Ch1), CommandSource::Manual);
        // First the command must reach the board, then the simulated channel must have stopped.
        // Checking the owner alone would not show that the drive is off.
        QVERIFY(sim.WaitForReceived(QStringLiteral("P1OFF"), 2000));
        QVERIFY(TickUntil(
            instrument, [&] { return !sim.IsChannelRunning(0); }, 2000));
        // Giving the channel back does not undo the frequency: the board keeps the plan's 300 Hz.
        QCOMPARE(sim.Frequency(0), 300);
    }

    // The core watches a calibrated channel that runs alone: a curve that no
    // longer fits warns after its hold, an old one reminds at once.
    void watchesTheCurveWhileTheChannelRuns() {
        CSimBoard sim(Plant());
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        QVERIFY(StreamFlow(instrument));
        // A curve measured 40 days ago that promises twice the plant's flow.
        std::vector<FlowPoint> points;
        // The factor is 2000 where the end-to-end test uses 1000 for the true flow, so the plant
        // delivers half of what this curve promises at each drive.
        for (int a : {50, 100, 150, 200, 250})
            points.push_back({double(a), 2000.0 * CSimBoard::PumpFlow(0, a, 300, 0, 0)});
        auto curve = FlowCurve::Fit(points, nullptr);
        QVERIFY(curve);
        // The points carry drive and flow but no frequency, so it is set separately, to the 300 Hz
        // at which the channel is run below.
        curve->SetFrequencyHz(300);
        // Saved after the connect, because the key contains the board's identity, and before the
        // channel is switched on, so that the curve is there when the watch begins.
        QVERIFY(CalibrationStore::Save(instrument.BoardIdentity(), 0, 0,
                                       {*curve, QDateTime::currentDateTimeUtc().addDays(-40)}));
        // Reads the alarms anew at each call, so the waits below see those raised while they tick.
        auto kinds = [&] {
            QList<SafetyAlarm::Kind> seen;
            for (const SafetyAlarm& a : instrument.Alarms().Alarms())
                seen << a.kind;
            return seen;
        };
        CommandGate& gate = instrument.Gate();
        QVERIFY(
            gate.Submit({BoardCommand::Op::SetFrequency, 0, 300}, CommandSource::Manual).allowed);
        QVERIFY(
            gate.Submit({BoardCommand::Op::SetAmplitude, 0, 150}, CommandSource::Manual).allowed);
        QVERIFY(gate.Submit({BoardCommand::Op::ChannelOn, 0, 0}, CommandSource::Manual).allowed);
        QVERIFY(TickUntil(
            instrument, [&] { return kinds().contains(SafetyAlarm::Kind::CalibrationOld); }, 3000));
        // The clock starts when the reminder has been seen, which may be a little after the hold
        // began. The check below therefore allows 500 ms less than kHoldMs.
        QElapsedTimer held;
        held.start();
        QVERIFY(TickUntil(
            instrument, [&] { return kinds().contains(SafetyAlarm::Kind::OffCurve); }, 10000));
        QVERIFY(held.elapsed() >= CalibrationWatch::kHoldMs - 500);
        QCOMPARE(instrument.Alarms().Alarms().back().action, AlarmAction::Warn);
        QVERIFY(sim.IsChannelRunning(0));  // a warning switches nothing off
        // The reminder must not repeat while the channel keeps running through the hold.
        QCOMPARE(kinds().count(SafetyAlarm::Kind::CalibrationOld), 1);
        // Same key as in Save above, so the doubled curve does not stay in the store for the tests
        // that follow.
        CalibrationStore::Remove(instrument.BoardIdentity(), 0, 0);
    }

    // The settings lie closer together low in the range, a volt apart at least.
    void spreadsTheSettings_data() {
        QTest::addColumn<int>("lowest");
        QTest::addColumn<int>("highest");
        QTest::addColumn<int>("points");
        QTest::addColumn<std::vector<int>>("amplitudes");
        QTest::newRow("wide") << 40 << 240 << 6 << std::vector<int>{40, 58, 91, 133, 183, 240};
        // Six points fit between 40 and 45 V in just one way, each a volt above the last.
        QTest::newRow("a volt apart") << 40 << 45 << 6 << std::vector<int>{40, 41, 42, 43, 44, 45};
        // Unadjusted, 1 + 11 * (i / 9)^1.5 rounds to 1, 1, 2, 3, 4, 6 and so on. The repeated 1
        // becomes 2, which pushes the next ones to 3, 4 and 5; from 6 on the rounded values stand.
        QTest::newRow("crowded low end")
            << 1 << 12 << 10 << std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 10, 12};
    }
    void spreadsTheSettings() {
        QFETCH(int, lowest);
        QFETCH(int, highest);
        QFETCH(int, points);
        QFETCH(std::vector<int>, amplitudes);
        CSimBoard sim(Plant());
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        QVERIFY(StreamFlow(instrument));
        Calibrator calibrator(instrument);
        CalibrationPlan plan = QuickPlan();
        plan.minAmplitude = lowest;
        plan.maxAmplitude = highest;
        plan.points = points;
        QString why;
        QVERIFY2(calibrator.Start(plan, &why), qPrintable(why));
        // The settings are fixed by Start itself, so no tick is needed and no flow is measured
        // here.
        QCOMPARE(calibrator.Amplitudes(), amplitudes);
        calibrator.Abort(QStringLiteral("seen"));
    }

    // What keeps a run from starting, with what to do about it.
    void refusesToStart_data() {
        // Each row departs from a working setup in one column, so the expected text can come from
        // that cause alone. The numbers sit just outside the range: 2 points where 3 are needed,
        // 251 V where 250 is the top.
        QTest::addColumn<QString>("drivers");
        QTest::addColumn<bool>("stream");
        QTest::addColumn<bool>("ownedByProtocol");
        QTest::addColumn<int>("points");
        QTest::addColumn<int>("maxAmplitude");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no flow stream") << "4AT" << false << false << 6 << 240 << "stream";
        QTest::newRow("no driver") << "T" << true << false << 6 << 240 << "no pump driver";
        QTest::newRow("held by a protocol") << "4AT" << true << true << 6 << 240 << "protocol";
        QTest::newRow("two points") << "4AT" << true << false << 2 << 240 << "from 3 to 50";
        QTest::newRow("above the driver") << "4AT" << true << false << 6 << 251 << "within";
    }
    void refusesToStart() {
        QFETCH(QString, drivers);
        QFETCH(bool, stream);
        QFETCH(bool, ownedByProtocol);
        QFETCH(int, points);
        QFETCH(int, maxAmplitude);
        QFETCH(QString, reason);
        SimOptions options = Plant();
        options.drivers = drivers;
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        if (stream)
            QVERIFY(StreamFlow(instrument));
        // The protocol takes the channel before the calibrator asks for it, so Start meets a
        // foreign owner.
        if (ownedByProtocol)
            QVERIFY(instrument.Gate().TakeOutput(Output::Ch1, CommandSource::Protocol));
        Calibrator calibrator(instrument);
        CalibrationPlan plan = QuickPlan();
        plan.points = points;
        plan.maxAmplitude = maxAmplitude;
        QString why;
        QVERIFY(!calibrator.Start(plan, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        QVERIFY(!calibrator.IsRunning());
        // A refused start must leave ownership as it was: it neither keeps the channel nor takes
        // it from the protocol that holds it.
        QCOMPARE(instrument.Gate().OwnerOf(Output::Ch1),
                 ownedByProtocol ? CommandSource::Protocol : CommandSource::Manual);
    }

    // Whatever ends a run early, the channel ends off and back with the user.
    void endsEarly_data() {
        QTest::addColumn<int>("how");  // 0 abort, 1 all off, 2 board pulled, 3 fluid changed
        QTest::addColumn<QString>("reason");
        QTest::newRow("abort") << 0 << "stopped by the user";
        QTest::newRow("all off") << 1 << "switched off";
        QTest::newRow("board pulled") << 2 << "lost";
        QTest::newRow("fluid changed") << 3 << "fluid was changed";
    }
    void endsEarly() {
        QFETCH(int, how);
        QFETCH(QString, reason);
        CSimBoard sim(Plant());
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        QVERIFY(StreamFlow(instrument));
        Calibrator calibrator(instrument);
        QSignalSpy finished(&calibrator, &Calibrator::finished);
        CalibrationPlan plan = QuickPlan();
        // Longer than the 300 ms of QuickPlan, so that the run is still under way when it is ended
        // below.
        plan.settleWindowMs = 1000;
        QString why;
        QVERIFY2(calibrator.Start(plan, &why), qPrintable(why));
        // The drive must really be on first, otherwise the check that it ends off would prove
        // nothing.
        QVERIFY(TickUntil(
            instrument, [&] { return sim.IsChannelRunning(0); }, 3000));
        if (how == 0)
            calibrator.Abort(QStringLiteral("stopped by the user"));
        else if (how == 1)
            instrument.Gate().AllOff(CommandSource::Manual, QStringLiteral("All off"));
        else if (how == 2)
            sim.Unplug();
        else
            QVERIFY(instrument.Gate()
                        .Submit({BoardCommand::Op::SetFluid, 0, 1}, CommandSource::Manual)
                        .allowed);
        // All four endings are awaited through the same signal, whether they come from the
        // calibrator, the gate or the board.
        QVERIFY(TickUntil(
            instrument, [&] { return !finished.isEmpty(); }, 5000));
        QCOMPARE(finished.first().first().toBool(), false);
        // A run that is cut short must not leave a curve fitted to the points it had so far.
        QVERIFY(!calibrator.Curve());
        QVERIFY2(calibrator.Error().contains(reason), qPrintable(calibrator.Error()));
        QCOMPARE(instrument.Gate().OwnerOf(Output::Ch1), CommandSource::Manual);
        // An unplugged board can no longer be told to switch off, so its channel is checked in the
        // other three cases.
        if (how != 2)
            QVERIFY(TickUntil(
                instrument, [&] { return !sim.IsChannelRunning(0); }, 2000));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestCalibrator)
#include "tst_calibrator.moc"
