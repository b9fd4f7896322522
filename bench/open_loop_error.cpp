// Open-loop flow error through a fresh curve: the simulated board with its
// default plant (paced line, values every 100 ms, 0.5 s lag, 0.3 % sensor
// noise, CH5 and CH6 in the flow and pressure lines), a calibration as the
// wizard runs it (10 settings, 2 s settle window within 2 %), then flows from
// 20 % to 95 % of the curve's range set through the curve alone (the amplitude
// it gives, rounded to the volt the board takes) and measured after 3 s as
// the mean of 2 s. Usage: open_loop_error. Goal: every error at most 5 %.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "SimBoard.h"
#include "core/Calibrator.h"
#include "core/Instrument.h"
#include "flow/CalibrationStore.h"

namespace {

// Monotonic milliseconds; only differences are meaningful.
qint64 SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Handles events until the condition holds or the time is up, and tells which. With a condition
// that is never true it serves as a plain wait during which samples still arrive, as in the
// measurements below.
template <typename Condition>
bool RunUntil(Condition done, int timeoutMs) {
    const qint64 end = SteadyMs() + timeoutMs;
    while (!done()) {
        if (SteadyMs() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One calibration and its check. Channels count from 0, so 4 is CH5; fluid 0 is water and 1 is
// IPA.
struct Case {
    const char* what;
    int channel;
    int fluid;
};

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    QTemporaryDir runtime;
    // Must come before the instrument is built, so that it starts from empty settings and not from
    // the user's.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QCoreApplication app(argc, argv);

    SimOptions options;
    options.drivers = QStringLiteral("4AT");
    CSimBoard sim(options);
    if (!sim.Start()) {
        std::fprintf(stderr, "the simulated board did not start\n");
        return 1;
    }
    Instrument instrument;
    instrument.Link().portName = QStringLiteral("SIM1");
    bool connected = false;
    // With app as context the continuation runs on the main thread, from the events that RunUntil
    // handles, so the plain bool needs no lock.
    instrument.Link().Connect().then(&app, [&connected](bool ok) { connected = ok; });
    if (!RunUntil([&] { return connected; }, 3000)) {
        std::fprintf(stderr, "no board answered\n");
        return 1;
    }
    CommandGate& gate = instrument.Gate();
    gate.Submit({BoardCommand::Op::StreamOn, 0, 0, SensorKind::LiquidFlow}, CommandSource::Manual);
    RunUntil([&] { return instrument.Link().IsStreamOn(SensorKind::LiquidFlow); }, 3000);

    // Shared between the sample handler and the measuring loop below. Both run on the main thread,
    // and the handler only gets its turn while RunUntil handles events. It adds up all the time;
    // the loop sets both back to zero when a measurement starts.
    double sum = 0;
    int count = 0;
    QObject::connect(&instrument, &Instrument::samplesTaken, &app,
                     [&](const std::vector<LinkSample>& samples) {
                         // A batch can mix quantities; only liquid flow counts.
                         for (const LinkSample& s : samples)
                             if (s.kind == SensorKind::LiquidFlow) {
                                 sum += s.value;
                                 ++count;
                             }
                     });

    const Case cases[] = {{"CH5 water", 4, 0}, {"CH5 IPA", 4, 1}, {"CH6 water", 5, 0}};
    double worst = 0;
    for (const Case& c : cases) {
        // Chosen before the calibration, so the curve and the flows checked against it belong to
        // the same fluid.
        gate.Submit({BoardCommand::Op::SetFluid, 0, c.fluid}, CommandSource::Manual);
        CalibrationPlan plan;
        plan.channel = c.channel;
        plan.frequency = 100;
        plan.points = 10;
        Calibrator& calibrator = instrument.Calibration();
        QString why;
        if (!calibrator.Start(plan, &why)) {
            std::fprintf(stderr, "%s: %s\n", c.what, qPrintable(why));
            return 1;
        }
        // Up to ten minutes. The calibrator also stops running when it fails, so the curve has to
        // be checked for as well.
        if (!RunUntil([&] { return !calibrator.IsRunning(); }, 600000) || !calibrator.Curve()) {
            std::fprintf(stderr, "%s: %s\n", c.what, qPrintable(calibrator.Error()));
            return 1;
        }
        // A copy, independent of what the calibrator does later.
        const FlowCurve curve = *calibrator.Curve();
        std::printf("%s: curve %.0f..%.0f ul/min over %.0f..%.0f V, band %.1f ul/min\n", c.what,
                    curve.MinFlow(), curve.MaxFlow(), curve.MinDrive(), curve.MaxDrive(),
                    curve.Band());
        gate.Submit({BoardCommand::Op::ChannelOn, c.channel, 0}, CommandSource::Manual);
        double caseWorst = 0;
        double caseSum = 0;
        int targets = 0;
        // Eleven targets: 0.2, 0.275 and so on to 0.95. The limit of 0.951 leaves room for the
        // rounding that builds up in the sum, which could otherwise drop the last one.
        for (double share = 0.2; share <= 0.951; share += 0.075) {
            // The share is taken of the span above the lowest flow: for a curve from 100 to 1100,
            // 0.2 gives 300 and not 220.
            const double target = curve.MinFlow() + share * (curve.MaxFlow() - curve.MinFlow());
            // The board takes whole volts, so 137.6 becomes 138 and the rounding is part of the
            // error measured.
            const int amplitude = int(std::lround(curve.DriveFor(target)));
            gate.Submit({BoardCommand::Op::SetAmplitude, c.channel, amplitude},
                        CommandSource::Manual);
            // Three seconds are six times the plant's 0.5 s lag, which leaves about 0.25 % of the
            // change.
            RunUntil([] { return false; }, 3000);
            // Discards what came in during settling. The next 2 s bring about 20 values to
            // average.
            sum = 0;
            count = 0;
            RunUntil([] { return false; }, 2000);
            // Without any value the flow counts as 0, which shows as an error of 100 % and not as
            // a good result.
            const double measured = count > 0 ? sum / count : 0;
            // Relative to the target, not to full scale, so the same deviation weighs more at low
            // flows.
            const double error = std::abs(measured - target) / target * 100;
            std::printf("  target %7.1f  amplitude %3d V  measured %7.1f  error %5.2f %%\n", target,
                        amplitude, measured, error);
            caseWorst = std::max(caseWorst, error);
            caseSum += error;
            ++targets;
        }
        gate.Submit({BoardCommand::Op::ChannelOff, c.channel, 0}, CommandSource::Manual);
        std::printf("  %s: mean error %.2f %%, worst %.2f %%\n", c.what, caseSum / targets,
                    caseWorst);
        worst = std::max(worst, caseWorst);
        // Lets the flow die down before the next case starts its calibration.
        RunUntil([] { return false; }, 3000);
    }
    std::printf("open-loop error through a fresh curve: worst %.2f %% (goal at most 5 %%)\n",
                worst);
    // The link is closed and idle before the board goes away, so it does not lose its partner in
    // the middle of an exchange.
    instrument.Link().Disconnect();
    instrument.Link().WaitIdle();
    sim.Stop();
    // Says only that the run was completed; the goal is judged from the printed line.
    return 0;
}
