// The calibration window against the simulated board: a run fills the table
// and the plot, Save keeps the curve for the board, channel and fluid, and
// closing the window during a run gives the channel back.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "SimBoard.h"
#include "core/Calibrator.h"
#include "core/Instrument.h"
#include "flow/CalibrationStore.h"
#include "gui/flow/CalibrationPlot.h"
#include "gui/flow/CalibrationWizard.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"

namespace {

SimOptions Plant() {
    SimOptions options;
    options.drivers = QStringLiteral("4AT");
    options.streamPeriodMs = 20;
    options.unpaced = true;
    options.tauMs = 40;
    options.seed = 3;
    // Lines count from one, the wizard's channels from zero: this is the channel at index 0.
    options.flowLine = {1};
    options.pressureLine = {};
    return options;
}

void Fill(CalibrationWizard& wizard) {
    wizard.ChannelBox()->setCurrentIndex(0);
    wizard.FrequencyBox()->setValue(300);
    wizard.PointsBox()->setValue(5);
    wizard.MinAmplitudeBox()->setValue(40);
    wizard.MaxAmplitudeBox()->setValue(240);
    wizard.SettleWindowBox()->setValue(300);
    wizard.ToleranceBox()->setValue(2.0);
    wizard.TimeoutBox()->setValue(5);
}

// Waits for the stream only if the gate allows the command; false means either a refusal or no
// stream within the time limit.
bool StreamFlow(Instrument& core) {
    return core.Gate()
               .Submit({BoardCommand::Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                       CommandSource::Manual)
               .allowed &&
           TickUntil(
               core, [&] { return core.Link().IsStreamOn(SensorKind::LiquidFlow); }, 3000);
}

}  // namespace

class TestCalibrationWizard : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Both directories live as long as the test object and are shared by its tests, so a curve
    // saved by one is still there for the next.
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    // Follows one run from start to stored curve; the order matters, since Save opens only once
    // the run has produced a curve.
    void measuresShowsAndSaves() {
        CSimBoard sim(Plant());
        QVERIFY(sim.Start());
        Instrument core;
        QVERIFY(ConnectTo(core));
        QVERIFY(StreamFlow(core));
        CalibrationWizard wizard(core);
        wizard.show();
        Fill(wizard);
        QVERIFY(!wizard.SaveButton()->isEnabled());
        wizard.StartButton()->click();
        // The click is handled before it returns, so the run must already stand here, without a
        // tick in between.
        QVERIFY2(core.Calibration().IsRunning(), qPrintable(wizard.StatusText()));
        QVERIFY(!wizard.StartButton()->isEnabled());
        QVERIFY(wizard.AbortButton()->isEnabled());
        QVERIFY(TickUntil(
            core, [&] { return wizard.SaveButton()->isEnabled(); }, 30000));

        QCOMPARE(wizard.Table()->rowCount(), 5);
        for (int row = 0; row < 5; ++row) {
            const double amplitude = wizard.Table()->item(row, 0)->text().toDouble();
            const double flow = wizard.Table()->item(row, 1)->text().toDouble();
            // The expected flow comes from the simulator's own pump formula at the 300 Hz set in
            // Fill; the factor 1000 brings it to the table's unit.
            const double plant = 1000.0 * CSimBoard::PumpFlow(0, int(amplitude), 300, 0, 0);
            QVERIFY2(std::abs(flow - plant) < 0.02 * plant, qPrintable(QString::number(row)));
            QVERIFY(wizard.Table()->item(row, 2) != nullptr);  // its residual
        }
        QCOMPARE(wizard.Plot()->Points().size(), std::size_t(5));
        QVERIFY(wizard.Plot()->HasCurve());
        QVERIFY(wizard.StatusText().contains(QStringLiteral("band")));
        QVERIFY(wizard.grab().save(QStringLiteral(PV_SCREENSHOT_DIR "/calibration-wizard.png")));

        // Finding nothing here proves that the run alone stores nothing and that the curve loaded
        // below comes from the click.
        QVERIFY(!CalibrationStore::Load(core.BoardIdentity(), 0, 0));
        wizard.SaveButton()->click();
        QCOMPARE(wizard.result(), int(QDialog::Accepted));
        const auto kept = CalibrationStore::Load(core.BoardIdentity(), 0, 0);
        QVERIFY(kept);
        QCOMPARE(kept->curve.FrequencyHz(), 300.0);
        QCOMPARE(kept->curve.Points().size(), std::size_t(5));
        QVERIFY(kept->measuredAt.secsTo(QDateTime::currentDateTimeUtc()) < 60);
        // The run borrowed the channel; afterwards it must belong to manual control again.
        QCOMPARE(core.Gate().OwnerOf(Output::Ch1), CommandSource::Manual);
    }

    // Two ways not to get a curve: a start refused for lack of a stream, then a run broken off by
    // closing. The same window is used for both, so a refusal must not block a later start.
    void refusalIsShownAndClosingAborts() {
        CSimBoard sim(Plant());
        QVERIFY(sim.Start());
        Instrument core;
        QVERIFY(ConnectTo(core));
        // The stored curve has to go first, or the last check would find it and blame the aborted
        // run.
        CalibrationStore::Remove(core.BoardIdentity(), 0, 0);  // the first test's
        CalibrationWizard wizard(core);
        wizard.show();
        Fill(wizard);
        wizard.StartButton()->click();  // the flow does not stream yet
        QVERIFY(!core.Calibration().IsRunning());
        QVERIFY2(wizard.StatusText().contains(QStringLiteral("stream")),
                 qPrintable(wizard.StatusText()));

        QVERIFY(StreamFlow(core));
        wizard.StartButton()->click();
        QVERIFY(core.Calibration().IsRunning());
        // Waits until the simulated pump really runs, so that the abort has something to stop.
        QVERIFY(TickUntil(
            core, [&] { return sim.IsChannelRunning(0); }, 3000));
        wizard.reject();
        // Run and ownership must be settled as soon as reject returns; only the pump's stop may
        // take some ticks, since the command still has to reach the board.
        QVERIFY(!core.Calibration().IsRunning());
        QCOMPARE(core.Gate().OwnerOf(Output::Ch1), CommandSource::Manual);
        QVERIFY(TickUntil(
            core, [&] { return !sim.IsChannelRunning(0); }, 3000));
        QVERIFY(!CalibrationStore::Load(core.BoardIdentity(), 0, 0));
    }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestCalibrationWizard)
#include "tst_calibration_wizard.moc"
