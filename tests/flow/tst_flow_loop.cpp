/*
 * Runs the flow controller and its step-test tuner against a simulated pump, in the plant's own
 * time instead of the wall clock. In each round the plant advances by a sample, the tuner or loop
 * takes the value with its time, and the resulting output goes back to the plant the way a board
 * would hear it. Some cases first earn their gains from a step test, others set them by hand and
 * then provoke a limit, a silent stream or a dip. The loop's curve is a lambda that refers to the
 * plant, so the plant must outlive the loop. The last cases check the tuner's refusals and its
 * model fit.
 */
#include <QTest>
#include <cmath>
#include <vector>

#include "flow/AutoTune.h"
#include "flow/FlowLoop.h"
#include "flow/PumpPlant.h"

namespace {

// What the core does: the loop sees every sample, the board hears whole volts
// at each refresh, and only once the drive is a whole volt from the last.
void Send(PumpPlant& plant, double output) {
    // Refresh is asked first, so every call consults it whatever the output is. With 60 sent, an
    // output of 60.9 changes nothing, while 61.2 sends 61.
    if (plant.Refresh() && std::abs(output - plant.Sent()) >= 1)
        plant.SetDrive(std::round(output));
}

// Runs a whole step test with the tuner's output as the drive, starting from a plant at rest. The
// limit of 120 s of plant time ends the loop should the tuner never finish.
FlowLoopTuning TuneOn(PumpPlant& plant, double fromDrive, double toDrive, double* seconds) {
    AutoTune::Settings settings;
    settings.startDrive = fromDrive;
    settings.stepDrive = toDrive;
    AutoTune tune(settings);
    plant.Settle(0);
    while (!tune.Finished() && plant.Time() < 120)
        Send(plant, tune.OnSample(plant.Time(), plant.Advance()));
    if (seconds != nullptr)
        *seconds = tune.Elapsed();
    // A failed test gives a default tuning, so the caller has to check the gains before using
    // them.
    return tune.Result().value_or(FlowLoopTuning{});
}

struct Response {
    double settling = 0;   // s after the step until the value stays within ±5 %
    double overshoot = 0;  // part of the step beyond the setpoint
    double variation = 0;  // deviation over mean in the last five seconds
};

// Measures a setpoint step on a loop that already has its tuning. The two flows must differ and
// the target must not be zero, since both are divided by.
Response StepOn(PumpPlant& plant, FlowLoop& loop, double from, double to) {
    // Settles with the plant's real viscosity, not the curve's, so the run starts at the wanted
    // flow even when the loop's curve is off.
    plant.Settle(plant.DriveFor(from, plant.viscosity));
    loop.Start(plant.Time(), plant.Sent(), plant.Steady(plant.Sent()));
    loop.SetSetpoint(from);
    // These samples let the loop take up any error of its curve before the step, so the figures
    // describe the step alone. The comma makes Send see the output after the sample.
    for (int i = 0; i < 200; ++i)
        loop.OnSample(plant.Time(), plant.Advance()), Send(plant, loop.Output());
    loop.SetSetpoint(to);
    const double stepAt = plant.Time();
    Response r;
    double peak = 0;
    std::vector<double> tail;
    while (plant.Time() < stepAt + 15) {
        const double value = plant.Advance();
        loop.OnSample(plant.Time(), value);
        Send(plant, loop.Output());
        // The noise is not the loop's: settling and overshoot read the flow.
        const double flow = plant.Flow();
        // Each sample outside the band overwrites the time, so the last excursion counts, not the
        // first entry. For a target of 800 the band is 760 to 840; a loop that never settles ends
        // near 15 s.
        if (std::abs(flow - to) > 0.05 * to)
            r.settling = plant.Time() - stepAt;
        // Dividing by the signed step makes overshoot positive in both directions: from 1200 to
        // 300, a flow of 280 gives -20 / -900, about 0.022.
        peak = std::max(peak, (flow - to) / (to - from));
        if (plant.Time() > stepAt + 10)
            tail.push_back(value);
    }
    double mean = 0;
    for (double v : tail)
        mean += v;
    mean /= double(tail.size());
    double squares = 0;
    for (double v : tail)
        squares += (v - mean) * (v - mean);
    // Standard deviation over mean of the measured values, so sensor noise is included here.
    r.variation = std::sqrt(squares / double(tail.size())) / mean;
    r.overshoot = std::max(0.0, peak);
    return r;
}

}  // namespace

// Every test builds the plant, loop or samples it needs, so nothing passes from one to the next.
class TestFlowLoop : public QObject {
    Q_OBJECT
private slots:
    void tunedStep_data();
    void tunedStep();
    void windupAtLimit();
    void staleStreamHolds();
    void bubble_data();
    void bubble();
    void tuneRefusesWhatItCannotRead_data();
    void tuneRefusesWhatItCannotRead();
    void fitRecoversPlant_data();
    void fitRecoversPlant();
};

void TestFlowLoop::tunedStep_data() {
    QTest::addColumn<double>("viscosity");       // the plant's fluid
    QTest::addColumn<double>("curveViscosity");  // the fluid the curve was taken with
    QTest::addColumn<double>("tau");
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::newRow("water up") << 1.0 << 1.0 << 1.0 << 200.0 << 800.0;
    QTest::newRow("water down") << 1.0 << 1.0 << 1.0 << 1200.0 << 300.0;
    QTest::newRow("IPA up") << 2.4 << 2.4 << 1.0 << 100.0 << 500.0;
    // The loop's curve expects a thinner fluid than the plant has, so the drive it suggests is
    // wrong and feedback must make up the rest.
    QTest::newRow("curve 20 % off") << 1.2 << 1.0 << 1.0 << 200.0 << 800.0;
    QTest::newRow("slow pump") << 1.0 << 1.0 << 1.5 << 200.0 << 700.0;
    QTest::newRow("near saturation") << 1.0 << 1.0 << 1.0 << 500.0 << 2300.0;
}

void TestFlowLoop::tunedStep() {
    QFETCH(double, viscosity);
    QFETCH(double, curveViscosity);
    QFETCH(double, tau);
    QFETCH(double, from);
    QFETCH(double, to);
    PumpPlant plant;
    plant.viscosity = viscosity;
    plant.tau = tau;
    double tuneSeconds = 0;
    // Every row tunes with the same step from 60 to 120, whatever flows it is then asked for; the
    // gains must hold away from where they were found.
    const FlowLoopTuning tuning = TuneOn(plant, 60, 120, &tuneSeconds);
    QVERIFY2(tuning.kp > 0 && tuning.ki > 0, "the step test gave no tuning");
    QVERIFY2(tuneSeconds <= 60, qPrintable(QString::number(tuneSeconds)));
    // For the slow pump this accepts a time constant between 1.125 and 1.875 s.
    QVERIFY(std::abs(tuning.plantTau - tau) < 0.25 * tau);

    // The plant's own inverse serves as the calibration curve, asked with the curve's viscosity
    // instead of the plant's.
    FlowLoop loop([&](double flow) { return plant.DriveFor(flow, curveViscosity); });
    loop.SetTuning(tuning);
    const Response r = StepOn(plant, loop, from, to);
    QVERIFY2(r.settling <= 5.0, qPrintable(QStringLiteral("settling %1 s").arg(r.settling)));
    QVERIFY2(r.overshoot <= 0.05, qPrintable(QStringLiteral("overshoot %1").arg(r.overshoot)));
    QVERIFY2(r.variation <= 0.01, qPrintable(QStringLiteral("variation %1").arg(r.variation)));
}

void TestFlowLoop::windupAtLimit() {
    PumpPlant plant;
    FlowLoop loop([&](double flow) { return plant.DriveFor(flow, 1.0); });
    loop.SetTuning({0.01, 0.02, 1.0, 0.1});
    FlowLoop::Settings settings;
    settings.maxDrive = 120;  // the user's limit: about 1650 µl/min
    loop.SetSettings(settings);
    plant.Settle(plant.DriveFor(500, 1.0));
    loop.Start(plant.Time(), plant.Sent(), plant.Steady(plant.Sent()));
    loop.SetSetpoint(2500);  // beyond what the limit lets out
    // The error stays at roughly 850 µl/min for all these samples. An integrator that went on
    // adding it up would keep the output at the limit long after the setpoint came down.
    for (int i = 0; i < 2000; ++i)
        loop.OnSample(plant.Time(), plant.Advance()), Send(plant, loop.Output());
    QCOMPARE(std::round(loop.Output()), 120.0);  // what the board hears
    // Back in range: the very next sample leaves the limit, towards the curve's drive.
    loop.SetSetpoint(800);
    loop.OnSample(plant.Time(), plant.Advance());
    QVERIFY2(loop.Output() < 120.0, qPrintable(QString::number(loop.Output())));
    double peak = 0;
    double settled = 0;
    const double back = plant.Time();
    while (plant.Time() < back + 10) {
        loop.OnSample(plant.Time(), plant.Advance());
        Send(plant, loop.Output());
        peak = std::max(peak, plant.Flow());
        // 40 is 5 % of 800, the same band that StepOn uses.
        if (std::abs(plant.Flow() - 800) > 40)
            settled = plant.Time() - back;
    }
    QVERIFY2(settled <= 5.0, qPrintable(QString::number(settled)));
    // The flow starts near 1650, already above 840, so the first condition alone could not hold.
    // The second accepts that start but nothing beyond the limit's steady flow.
    QVERIFY2(peak <= 800 * 1.05 || peak <= plant.Steady(120) + 1,
             qPrintable(QString::number(peak)));
}

void TestFlowLoop::staleStreamHolds() {
    PumpPlant plant;
    FlowLoop loop([&](double flow) { return plant.DriveFor(flow, 1.0); });
    loop.SetTuning({0.02, 0.05, 1.0, 0.05});
    plant.Settle(plant.DriveFor(600, 1.0));
    loop.Start(plant.Time(), plant.Sent(), 600);
    loop.SetSetpoint(900);
    // Nothing is sent to the plant here, so the flow stays near 600 while the loop works on an
    // error of about 300.
    for (int i = 0; i < 50; ++i)
        loop.OnSample(plant.Time(), plant.Advance());
    const double held = loop.Output();
    const double lastSample = plant.Time();
    // The stream must count as stale somewhere between 0.4 and 0.6 s after the last sample.
    QCOMPARE(loop.Poll(lastSample + 0.4), FlowLoop::Event::None);
    QCOMPARE(loop.Poll(lastSample + 0.6), FlowLoop::Event::StaleStarted);
    QVERIFY(loop.IsStale());
    QCOMPARE(loop.Poll(lastSample + 5), FlowLoop::Event::None);  // told once
    QCOMPARE(loop.Output(), held);
    // The stream is back: the long gap counts as one wait, no jump of the integrator.
    const double integral = loop.Integral();
    QCOMPARE(loop.OnSample(lastSample + 30, plant.Steady(plant.Sent())),
             FlowLoop::Event::StaleEnded);
    QVERIFY(!loop.IsStale());
    // The bound is 22.5. With the same factor of 0.05, the full 30 s at an error of about 300
    // would add 450.
    QVERIFY(std::abs(loop.Integral() - integral) <= 0.05 * 0.5 * 900);
}

void TestFlowLoop::bubble_data() {
    QTest::addColumn<double>("dipShare");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<bool>("answers");  // the loop raises the drive after the dip
    // Events travel as int, which saves declaring the enum to the meta-type system.
    QTest::newRow("bubble") << 0.4 << 0.3 << int(FlowLoop::Event::BubbleStarted)
                            << int(FlowLoop::Event::BubbleEnded) << false;
    QTest::newRow("lasting drop") << 0.4 << 4.0 << int(FlowLoop::Event::BubbleStarted)
                                  << int(FlowLoop::Event::DipTooLong) << true;
    QTest::newRow("noise only") << 0.05 << 0.3 << int(FlowLoop::Event::None)
                                << int(FlowLoop::Event::None) << false;
}

void TestFlowLoop::bubble() {
    QFETCH(double, dipShare);
    QFETCH(double, seconds);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(bool, answers);
    PumpPlant plant;
    // The curve is asked with 1.1 while the plant is settled with 1.0, so the loop has a
    // correction of its own to keep through the dip.
    FlowLoop loop([&](double flow) { return plant.DriveFor(flow, 1.1); });
    loop.SetTuning({0.02, 0.05, 1.0, 0.05});
    plant.Settle(plant.DriveFor(700, 1.0));
    loop.Start(plant.Time(), plant.Sent(), 700);
    loop.SetSetpoint(700);
    // Output and integrator get 500 samples to come to rest, because the values read next are the
    // reference for the whole dip.
    for (int i = 0; i < 500; ++i)
        loop.OnSample(plant.Time(), plant.Advance()), Send(plant, loop.Output());
    const double output = loop.Output();
    const double integral = loop.Integral();
    plant.Dip(dipShare, seconds);
    std::vector<int> events;
    double moved = 0;  // while the first event stands
    // The extra second lets the event that closes the dip arrive.
    const double end = plant.Time() + seconds + 1;
    while (plant.Time() < end) {
        const FlowLoop::Event e = loop.OnSample(plant.Time(), plant.Advance());
        Send(plant, loop.Output());
        if (e != FlowLoop::Event::None)
            events.push_back(int(e));
        // Looks only at samples after the first event and before the second. The reference is from
        // before the dip, so any change made ahead of the detection would show too.
        if (events.size() == 1 && e == FlowLoop::Event::None)
            moved = std::max(
                moved, std::abs(loop.Output() - output) + std::abs(loop.Integral() - integral));
    }
    QCOMPARE(events.empty() ? int(FlowLoop::Event::None) : events.front(), first);
    // A single event is reported as None, so a dip that opens but never closes fails the row.
    QCOMPARE(events.size() < 2 ? int(FlowLoop::Event::None) : events.back(), last);
    QCOMPARE(moved, 0.0);  // neither output nor integrator moved during the dip
    QCOMPARE(loop.Output() > output + 1, answers);
}

void TestFlowLoop::tuneRefusesWhatItCannotRead_data() {
    QTest::addColumn<double>("maxDrive");
    QTest::addColumn<bool>("deaf");  // the paired sensor does not see the channel
    // The limit equals the start drive of 60, so the step to 120 has no room.
    QTest::newRow("no room for a step") << 60.0 << false;
    QTest::newRow("sensor not in the line") << 250.0 << true;
}

void TestFlowLoop::tuneRefusesWhatItCannotRead() {
    QFETCH(double, maxDrive);
    QFETCH(bool, deaf);
    PumpPlant plant;
    AutoTune::Settings settings;
    settings.maxDrive = maxDrive;
    settings.startDrive = 60;
    settings.stepDrive = 120;
    AutoTune tune(settings);
    plant.Settle(0);
    while (!tune.Finished() && plant.Time() < 120) {
        const double value = plant.Advance();
        // The deaf sensor reads 5 with a slow ripple of 0.1 that has nothing to do with the drive.
        // The plant has still advanced, so time runs on and the loop ends.
        Send(plant, tune.OnSample(plant.Time(), deaf ? 5 + 0.1 * std::sin(plant.Time()) : value));
    }
    QCOMPARE(tune.Progress(), AutoTune::Phase::Failed);
    QVERIFY(!tune.Result());
    QVERIFY(tune.Why().contains(QStringLiteral("again")));
    QVERIFY(plant.Time() <= 61);
}

void TestFlowLoop::fitRecoversPlant_data() {
    QTest::addColumn<double>("gain");
    QTest::addColumn<double>("tau");
    QTest::addColumn<double>("deadTime");
    QTest::newRow("fast") << 10.0 << 0.3 << 0.05;
    QTest::newRow("slow") << 4.0 << 2.0 << 0.2;
    QTest::newRow("long dead time") << 7.0 << 1.0 << 0.6;
    QTest::newRow("no dead time") << 3.0 << 1.0 << 0.0;
}

void TestFlowLoop::fitRecoversPlant() {
    QFETCH(double, gain);
    QFETCH(double, tau);
    QFETCH(double, deadTime);
    std::vector<std::pair<double, double>> samples;
    // Eight time constants bring the response within 0.04 % of its end, so the final level is
    // there to read.
    for (double t = 0.01; t < 8 * tau + deadTime; t += 0.01) {
        const double x = t > deadTime ? 1 - std::exp(-(t - deadTime) / tau) : 0;
        // The step comes at time 10 from a flow of 100 with 50 more drive, the three numbers
        // passed to FitStep. A gain of 10 therefore ends at 600.
        samples.emplace_back(10 + t, 100 + gain * 50 * x);
    }
    QString why;
    const std::optional<AutoTune::Fit> fit = AutoTune::FitStep(samples, 10, 100, 50, &why);
    QVERIFY2(fit, qPrintable(why));
    QVERIFY(std::abs(fit->gain - gain) < 0.02 * std::abs(gain));
    QVERIFY(std::abs(fit->tau - tau) < 0.1 * tau);
    // The fixed 0.05 keeps the check meaningful at zero dead time; at 0.6 the margin is 0.11.
    QVERIFY(std::abs(fit->deadTime - deadTime) < 0.05 + 0.1 * deadTime);
    const FlowLoopTuning tuning = AutoTune::TuningFor(*fit);
    // The row without dead time asks for usable gains even when the fitted dead time is close to
    // zero.
    QVERIFY(tuning.kp > 0 && tuning.ki > 0);
}

QTEST_GUILESS_MAIN(TestFlowLoop)
#include "tst_flow_loop.moc"
