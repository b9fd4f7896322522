// The flow loop's tuning view against the simulated board: its buttons drive
// the core's loop on the chosen channel, and it shows the loop live.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "SimBoard.h"
#include "core/FlowLoops.h"
#include "core/Instrument.h"
#include "gui/flow/FlowTuningDialog.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"

namespace {

constexpr int kCh5 = 4;

// Builds the calibration from the simulator's own pump formula, so curve and plant agree. Drives
// 30 to 250 by 20 give twelve points, and the frequency stored with them is the 100 they were
// computed at.
FlowCurve Ch5Curve() {
    std::vector<FlowPoint> points;
    for (int drive = 30; drive <= 250; drive += 20)
        points.push_back({double(drive), 1000 * CSimBoard::PumpFlow(kCh5, drive, 100, 0, 0)});
    QString why;
    std::optional<FlowCurve> curve = FlowCurve::Fit(points, &why);
    curve->SetFrequencyHz(100);
    return *curve;
}

}  // namespace

class TestFlowTuning : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    // One continuous session in which each step builds on the state left by the one before:
    // calibrate, pair, run, step, stop, then change channel.
    void buttonsDriveTheLoop() {
        SimOptions options;
        options.unpaced = true;
        options.streamPeriodMs = 20;
        options.flowLine = {5};
        options.pressureLine = {};
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        Instrument instrument;
        QVERIFY(ConnectTo(instrument));
        Verdict verdict;
        instrument.Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                                         CommandSource::Manual, {}, verdict);
        FlowLoops& loops = instrument.Flow();
        // The curve is set before the dialog exists, so the buttons must come up right from the
        // start, without a change to react to.
        loops.SetCurve(kCh5, Ch5Curve());

        FlowTuningDialog dialog(loops, kCh5);
        QCOMPARE(dialog.ChannelBox()->currentIndex(), kCh5);
        // Calibrated, not paired: open loop only.
        QVERIFY(dialog.OpenLoopButton()->isEnabled());
        QVERIFY(!dialog.ClosedLoopButton()->isEnabled());
        QVERIFY(!dialog.AutoTuneButton()->isEnabled());
        // QComboBox emits activated only for a choice by the user, not for setCurrentIndex, so the
        // test emits it itself. Entry 1 pairs the liquid flow sensor.
        emit dialog.PairingBox()->activated(1);
        QCOMPARE(loops.Pairing(kCh5), SensorKind::LiquidFlow);
        QVERIFY(dialog.ClosedLoopButton()->isEnabled());
        QVERIFY(dialog.AutoTuneButton()->isEnabled());

        dialog.SetpointBox()->setValue(1500);
        dialog.ClosedLoopButton()->click();
        QVERIFY2(loops.IsRunning(kCh5), qPrintable(dialog.StatusText()));
        QVERIFY(dialog.StopButton()->isEnabled());
        // No auto-tune has run, yet this calibrated and paired channel already has gains to show.
        QVERIFY(dialog.GainsText().startsWith(QStringLiteral("P ")));
        QVERIFY(TickUntil(
            instrument, [&] { return dialog.LiveText().contains(QStringLiteral("measured")); },
            3000));

        // The button is a toggle: the first click raises the setpoint by the step share, the
        // second one below brings it back to 1500.
        dialog.StepTestButton()->click();
        QCOMPARE(loops.Setpoint(kCh5), 1500 * (1 + FlowTuningDialog::kStepShare));
        // The README's picture: the loop following the step.
        dialog.show();
        QElapsedTimer shown;
        shown.start();
        // Only lets the plot gather 2.5 s of real time for the picture, so the result of the wait
        // does not matter.
        TickUntil(
            instrument, [&] { return shown.elapsed() > 2500; }, 5000);
        QVERIFY(dialog.grab().save(QStringLiteral(PV_SCREENSHOT_DIR "/flow-tuning.png")));
        dialog.StepTestButton()->click();
        // Compared with a small slack, as stepping up and back may leave a rounding error.
        QVERIFY(std::abs(loops.Setpoint(kCh5) - 1500) < 1e-9);

        dialog.StopButton()->click();
        QVERIFY(!loops.IsRunning(kCh5));
        // Stopping must also hand the output back, not just end the loop.
        QCOMPARE(instrument.Gate().OwnerOf(Output::Ch5), CommandSource::Manual);

        // Another channel: not calibrated, not paired; a refusal is shown, not lost.
        dialog.ChannelBox()->setCurrentIndex(0);
        QCOMPARE(dialog.Channel(), 0);
        QVERIFY(!dialog.OpenLoopButton()->isEnabled());
        QVERIFY(dialog.GainsText().contains(QStringLiteral("auto-tune")));
        // A click on a disabled button does nothing, so the channel is paired first; then the
        // refusal comes from the loop and must reach the status text.
        emit dialog.PairingBox()->activated(1);
        dialog.ClosedLoopButton()->click();
        QVERIFY(!loops.IsRunning(0));
        QVERIFY2(dialog.StatusText().contains(QStringLiteral("auto-tune")),
                 qPrintable(dialog.StatusText()));
    }
};

QTEST_MAIN(TestFlowTuning)
#include "tst_flow_tuning.moc"
