// The host's flow loops against the simulated board over a real pty: a closed
// loop reaches its setpoint through the gate as its own sender, shares the
// channels by the owners' rules, holds on a silent stream and tells a bubble
// apart from an alarm.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "SimBoard.h"
#include "core/FlowLoops.h"
#include "core/Instrument.h"
#include "flow/CalibrationStore.h"
#include "link/PortNames.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"

namespace {

using Op = BoardCommand::Op;
constexpr int kCh5 = 4;

SimOptions Board(double bubblesPerMin = 0) {
    SimOptions options;
    options.unpaced = true;
    options.streamPeriodMs = 20;
    options.flowLine = {5};
    options.pressureLine = {};
    options.bubblesPerMin = bubblesPerMin;
    options.seed = 26;
    return options;
}

// CH5's curve for water at 100 Hz, as a calibration would have measured it.
FlowCurve WaterCurve() {
    std::vector<FlowPoint> points;
    for (int drive = 30; drive <= 250; drive += 20)
        points.push_back({double(drive), 1000 * CSimBoard::PumpFlow(kCh5, drive, 100, 0, 0)});
    QString why;
    std::optional<FlowCurve> curve = FlowCurve::Fit(points, &why);
    curve->SetFrequencyHz(100);
    return *curve;
}

// The P5V amplitudes the board received, in order.
QList<int> Amplitudes(const CSimBoard& sim) {
    QList<int> values;
    for (const QString& command : sim.Received()) {
        if (command.startsWith(QStringLiteral("P5V")))
            values << command.mid(3).toInt();
    }
    return values;
}

struct Rig {
    CSimBoard sim;
    Instrument instrument;
    explicit Rig(SimOptions options) : sim(std::move(options)) {}

    bool Start() {
        if (!sim.Start() || !ConnectTo(instrument))
            return false;
        Verdict verdict;
        instrument.Gate().SubmitForReply({Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                                         CommandSource::Manual, {}, verdict);
        FlowLoops& flow = instrument.Flow();
        flow.SetPairing(kCh5, SensorKind::LiquidFlow);
        flow.SetCurve(kCh5, WaterCurve());
        return verdict.allowed;
    }
    // Refreshes until the flow has stayed within ±5 % of the setpoint for a second.
    bool Settles(double setpoint, int timeoutMs) {
        int inside = 0;
        return TickUntil(
            instrument,
            [&] {
                inside = std::abs(sim.Flow() * 1000 - setpoint) <= 0.05 * setpoint ? inside + 1 : 0;
                return inside >= 1000 / Instrument::kTickMs;
            },
            timeoutMs);
    }
};

}  // namespace

class TestFlowLoops : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    void closedLoopReachesItsSetpoint() {
        Rig rig(Board());
        QVERIFY(rig.Start());
        FlowLoops& flow = rig.instrument.Flow();
        const Verdict verdict = flow.SetFlow(kCh5, 1500, true, CommandSource::Manual);
        QVERIFY2(verdict.allowed, qPrintable(verdict.text));
        QCOMPARE(rig.instrument.Gate().OwnerOf(Output::Ch5), CommandSource::FlowLoop);
        QVERIFY(rig.Settles(1500, 8000));
        QVERIFY(rig.sim.IsChannelRunning(kCh5));
        // A new setpoint on the running loop.
        QVERIFY(flow.SetFlow(kCh5, 2500, true, CommandSource::Api).allowed);
        QVERIFY(rig.Settles(2500, 8000));
        // Steady: only whole-volt changes go out, never the same amplitude twice in a row.
        rig.sim.ClearReceived();
        QVERIFY(!TickUntil(
            rig.instrument, [] { return false; }, 1500));
        const QList<int> sent = Amplitudes(rig.sim);
        for (int i = 1; i < sent.size(); ++i)
            QVERIFY2(sent[i] != sent[i - 1], qPrintable(rig.sim.Received().join(' ')));
        QVERIFY(sent.size() < 1500 / Instrument::kTickMs);

        flow.Stop(kCh5);
        QVERIFY(!flow.IsRunning(kCh5));
        QCOMPARE(rig.instrument.Gate().OwnerOf(Output::Ch5), CommandSource::Manual);
        QVERIFY(rig.sim.WaitForReceived(QStringLiteral("P5OFF"), 2000));
    }

    // One click: a step within the limits, gains from its answer, the channel
    // given back; the plant it found is the simulated pump's (a 0.5 s lag).
    void autoTuneFindsThePump() {
        Rig rig(Board());
        QVERIFY(rig.Start());
        FlowLoops& flow = rig.instrument.Flow();
        QSignalSpy finished(&flow, &FlowLoops::tuneFinished);
        const Verdict verdict = flow.StartAutoTune(kCh5);
        QVERIFY2(verdict.allowed, qPrintable(verdict.text));
        QVERIFY(flow.IsTuning(kCh5));
        QCOMPARE(rig.instrument.Gate().OwnerOf(Output::Ch5), CommandSource::FlowLoop);
        QVERIFY(TickUntil(
            rig.instrument, [&] { return !finished.isEmpty(); }, 60000));
        QVERIFY2(finished.first().at(1).toBool(), qPrintable(finished.first().at(2).toString()));
        const FlowLoopTuning tuning = flow.Tuning(kCh5);
        QVERIFY(tuning.kp > 0 && tuning.ki > 0);
        QVERIFY2(tuning.plantTau > 0.3 && tuning.plantTau < 0.9,
                 qPrintable(QString::number(tuning.plantTau)));
        QVERIFY(!flow.IsTuning(kCh5));
        QCOMPARE(rig.instrument.Gate().OwnerOf(Output::Ch5), CommandSource::Manual);
        QVERIFY(rig.sim.WaitForReceived(QStringLiteral("P5OFF"), 2000));
        // The tuned loop then holds a setpoint.
        QVERIFY(flow.SetFlow(kCh5, 1800, true, CommandSource::Manual).allowed);
        QVERIFY(rig.Settles(1800, 8000));
    }

    // Without a curve set by hand, a channel's curve is the one kept for this
    // board, that channel and the fluid the board was told.
    void curvesComeFromTheBoardsCalibrations() {
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        const QString identity = BoardIdentity(QStringLiteral("SIM1"));
        QVERIFY(CalibrationStore::Save(identity, kCh5, 0,
                                       {WaterCurve(), QDateTime::currentDateTimeUtc()}));
        QVERIFY(TickUntil(
            instrument, [&] { return instrument.Flow().IsCalibrated(kCh5); }, 3000));
        FlowLoops& flow = instrument.Flow();
        QVERIFY(!flow.IsCalibrated(0));
        QVERIFY(flow.SetFlow(kCh5, 1000, false, CommandSource::Manual).allowed);
        QCOMPARE(instrument.State().Amplitude(kCh5),
                 std::optional<int>(int(std::lround(WaterCurve().DriveFor(1000)))));
        // IPA in the line: the water curve does not hold.
        QVERIFY(instrument.Gate()
                    .Submit({Op::SetFluid, 0, 1, SensorKind::None}, CommandSource::Manual)
                    .allowed);
        QVERIFY(!flow.IsCalibrated(kCh5));
        QVERIFY(!flow.SetFlow(kCh5, 1000, false, CommandSource::Manual).allowed);
        CalibrationStore::Remove(identity, kCh5, 0);
    }

    // Paired with the pressure sensor the loop holds a pressure, in mbar, with
    // gains only a step test gives it: there is no curve to lean on.
    void pressurePairedLoopNeedsTuningThenHolds() {
        SimOptions options = Board();
        options.pressureLine = {5};
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        Verdict verdict;
        instrument.Gate().SubmitForReply({Op::StreamOn, 0, 0, SensorKind::Pressure},
                                         CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        FlowLoops& flow = instrument.Flow();
        flow.SetPairing(kCh5, SensorKind::Pressure);
        const Verdict untuned = flow.SetFlow(kCh5, 100, true, CommandSource::Manual);
        QVERIFY(!untuned.allowed);
        QVERIFY2(untuned.text.contains(QStringLiteral("auto-tune")), qPrintable(untuned.text));
        QSignalSpy finished(&flow, &FlowLoops::tuneFinished);
        QVERIFY(flow.StartAutoTune(kCh5).allowed);
        QVERIFY(TickUntil(
            instrument, [&] { return !finished.isEmpty(); }, 60000));
        QVERIFY2(finished.first().at(1).toBool(), qPrintable(finished.first().at(2).toString()));
        QVERIFY(flow.SetFlow(kCh5, 100, true, CommandSource::Manual).allowed);
        int inside = 0;
        QVERIFY(TickUntil(
            instrument,
            [&] {
                inside = std::abs(sim.Pressure() * 1000 - 100) <= 5 ? inside + 1 : 0;
                return inside >= 10;
            },
            10000));
    }

    void openLoopThroughTheCurve() {
        Rig rig(Board());
        QVERIFY(rig.Start());
        FlowLoops& flow = rig.instrument.Flow();
        const int drive = int(std::lround(WaterCurve().DriveFor(1000)));
        QVERIFY(flow.SetFlow(kCh5, 1000, false, CommandSource::Manual).allowed);
        QCOMPARE(rig.instrument.State().Amplitude(kCh5), std::optional<int>(drive));
        QCOMPARE(rig.instrument.Gate().OwnerOf(Output::Ch5), CommandSource::Manual);
        const Verdict uncalibrated = flow.SetFlow(0, 1000, false, CommandSource::Manual);
        QVERIFY(!uncalibrated.allowed);
        QVERIFY2(uncalibrated.text.contains(QStringLiteral("calibrate")),
                 qPrintable(uncalibrated.text));
        const Verdict beyond = flow.SetFlow(kCh5, 1e6, false, CommandSource::Manual);
        QVERIFY(!beyond.allowed);
        QVERIFY2(beyond.text.contains(QStringLiteral("outside")), qPrintable(beyond.text));
        // Closed loop needs a paired sensor.
        const Verdict unpaired = flow.SetFlow(0, 10, true, CommandSource::Manual);
        QVERIFY(!unpaired.allowed);
        QVERIFY2(unpaired.text.contains(QStringLiteral("pair")), qPrintable(unpaired.text));
    }

    void ownersDecideWhoDrives_data() {
        QTest::addColumn<int>("holder");
        QTest::newRow("Regulation page") << int(CommandSource::Regulation);
        QTest::newRow("protocol") << int(CommandSource::Protocol);
        QTest::newRow("automation interface") << int(CommandSource::Api);
        QTest::newRow("Timer page") << int(CommandSource::Timer);
    }

    void ownersDecideWhoDrives() {
        QFETCH(int, holder);
        const auto source = static_cast<CommandSource>(holder);
        Rig rig(Board());
        QVERIFY(rig.Start());
        CommandGate& gate = rig.instrument.Gate();
        FlowLoops& flow = rig.instrument.Flow();
        // The other holds CH5: the loop is refused with the holder named.
        QVERIFY(gate.TakeOutput(Output::Ch5, source));
        const Verdict refused = flow.SetFlow(kCh5, 1000, true, CommandSource::Manual);
        QVERIFY(!refused.allowed);
        QVERIFY2(refused.text.contains(SourceName(source)), qPrintable(refused.text));
        QVERIFY(!flow.IsRunning(kCh5));
        QCOMPARE(gate.OwnerOf(Output::Ch5), source);
        QVERIFY(flow.StartAutoTune(kCh5).allowed == false);
        gate.ReleaseOutput(Output::Ch5, source);

        // The loop holds CH5: the other is refused, with the loop named.
        QVERIFY(flow.SetFlow(kCh5, 1000, true, CommandSource::Manual).allowed);
        QVERIFY(!gate.TakeOutput(Output::Ch5, source));
        const Verdict driven = gate.Submit({Op::SetAmplitude, kCh5, 100, SensorKind::None}, source);
        QVERIFY(!driven.allowed);
        QVERIFY2(driven.text.contains(QStringLiteral("flow loop")), qPrintable(driven.text));
        // All off ends the loop and gives the channel back.
        gate.AllOff(CommandSource::Safety, QStringLiteral("test"));
        QVERIFY(!flow.IsRunning(kCh5));
        QCOMPARE(gate.OwnerOf(Output::Ch5), CommandSource::Manual);
    }

    void silentStreamHoldsAndAlarms() {
        Rig rig(Board());
        QVERIFY(rig.Start());
        FlowLoops& flow = rig.instrument.Flow();
        QVERIFY(flow.SetFlow(kCh5, 1500, true, CommandSource::Manual).allowed);
        QVERIFY(rig.Settles(1500, 8000));
        Verdict verdict;
        rig.instrument.Gate().SubmitForReply({Op::StreamOff, 0, 0, SensorKind::LiquidFlow},
                                             CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        QVERIFY(TickUntil(
            rig.instrument,
            [&] {
                const auto& alarms = rig.instrument.Alarms().Alarms();
                return !alarms.empty() && alarms.back().kind == SafetyAlarm::Kind::NoData;
            },
            3000));
        QVERIFY2(rig.instrument.Alarms().Alarms().back().text.contains(QStringLiteral("CH5")),
                 qPrintable(rig.instrument.Alarms().Alarms().back().text));
        // Held: the channel keeps running at its drive, nothing more is sent.
        const std::optional<int> held = rig.instrument.State().Amplitude(kCh5);
        rig.sim.ClearReceived();
        QVERIFY(!TickUntil(
            rig.instrument, [] { return false; }, 1000));
        QVERIFY2(Amplitudes(rig.sim).isEmpty(), qPrintable(rig.sim.Received().join(' ')));
        QCOMPARE(rig.instrument.State().Amplitude(kCh5), held);
        QVERIFY(flow.IsRunning(kCh5));
        QVERIFY(rig.sim.IsChannelRunning(kCh5));
        QCOMPARE(rig.instrument.Alarms().Alarms().size(), std::size_t(1));  // raised once
    }

    void bubbleIsAnEventNotAnAlarm() {
        Rig rig(Board(40));
        QVERIFY(rig.Start());
        FlowLoops& flow = rig.instrument.Flow();
        QVERIFY(flow.SetFlow(kCh5, 1500, true, CommandSource::Manual).allowed);
        const auto bubbleTold = [&] {
            for (const SafetyEvent& event : rig.instrument.Alarms().Events()) {
                if (event.text.contains(QStringLiteral("bubble")))
                    return true;
            }
            return false;
        };
        QVERIFY(TickUntil(rig.instrument, bubbleTold, 20000));
        QVERIFY(rig.sim.Bubbles() >= 1);
        QVERIFY(rig.instrument.Alarms().Alarms().empty());
        QVERIFY(flow.IsRunning(kCh5));
    }
};

QTEST_GUILESS_MAIN(TestFlowLoops)
#include "tst_flow_loops.moc"
