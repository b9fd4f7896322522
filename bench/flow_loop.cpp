// The host's flow loop against the simulated board on a pty, on the real
// clock, the core refreshing itself every 100 ms as in the program and the
// flow sensor streaming every 10 ms:
//   - auto-tune time per channel (goal: at most 60 s);
//   - setpoint steps on CH5 after tuning: settling within ±5 % (goal: at most
//     5 s) and overshoot (goal: at most 5 %), read on the board's true flow;
//   - the steady coefficient of variation of the measured flow over 20 s for
//     water and IPA (goal: at most 1 %);
//   - the main thread's CPU with the loop running against the same 20 s with
//     the channel driven open loop: the loop's own cost at a 10 ms stream.
// Usage: flow_loop [steady seconds] (default 20).
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "SimBoard.h"
#include "core/FlowLoops.h"
#include "core/Instrument.h"

namespace {

using Op = BoardCommand::Op;

// Reads the monotonic clock, so a change of the system time cannot bend a measurement. The zero
// point is arbitrary: only the difference of two readings means anything.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time of the calling thread alone, in seconds. It stands still while the thread sleeps, so
// the difference around a RunFor is the work done by the event handlers in that time.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs the event loop until the condition holds (true) or the time is up (false). A condition that
// already holds returns at once without handling an event. processEvents does not sleep when
// nothing is pending, so this loop spins; stretches whose CPU is measured use RunFor instead.
template <typename Condition>
bool RunUntil(Condition done, double seconds) {
    const double end = SteadySeconds() + seconds;
    while (!done()) {
        if (SteadySeconds() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Sleeps in the event loop, so the thread's CPU counts only the work done.
void RunFor(double seconds) {
    QEventLoop wait;
    QTimer::singleShot(int(seconds * 1000), &wait, &QEventLoop::quit);
    wait.exec();
}

// Builds the feed-forward curve straight from the simulated pump's own characteristic instead of
// running a calibration. Channels count from 0, so channel 5 is CH6: its points start at 80 (18
// points up to 250), those of the others at 10 (25 points). The factor 1000 gives ul/min, as for
// sim.Flow() in StepTo.
FlowCurve CurveFor(int channel, int fluid) {
    std::vector<FlowPoint> points;
    const int low = channel == 5 ? 80 : 10;
    for (int drive = low; drive <= 250; drive += 10)
        points.push_back(
            {double(drive), 1000 * CSimBoard::PumpFlow(channel, drive, 100, fluid, 0)});
    QString why;
    std::optional<FlowCurve> curve = FlowCurve::Fit(points, &why);
    // The same 100 that PumpFlow was given for the points.
    curve->SetFrequencyHz(100);
    return *curve;
}

// Settling is in seconds after the setpoint change; overshoot is a fraction of the step's height,
// so 0.05 is 5 %.
struct Step {
    double settling = 0;
    double overshoot = 0;
};

// A setpoint step on a running loop, read on the board's true flow.
Step StepTo(FlowLoops& flow, const CSimBoard& sim, int channel, double from, double to) {
    flow.SetFlow(channel, to, true, CommandSource::Manual);
    const double start = SteadySeconds();
    Step step;
    double peak = 0;
    // Watches the full 10 s even after the flow has settled, so a later excursion still counts.
    while (SteadySeconds() < start + 10) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const double value = sim.Flow() * 1000;
        // Overwritten at each reading outside the band, so the last one outside remains. For a
        // target of 800 the band is 760 to 840. A flow that never settles ends near 10 s and
        // misses the goal.
        if (std::abs(value - to) > 0.05 * to)
            step.settling = SteadySeconds() - start;
        // Dividing by the signed step makes overshoot positive in both directions: from 2000 to
        // 800, a flow of 740 gives -60 / -1200 = 0.05. The two setpoints must differ.
        peak = std::max(peak, (value - to) / (to - from));
    }
    step.overshoot = std::max(0.0, peak);
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    QTemporaryDir runtime;
    // Set before any object looks up its paths, so the run neither reads nor changes the user's
    // own settings. The directories are declared first and so are removed last, after the
    // instrument and the board are gone.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QCoreApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to 2 s, not to the default of 20.
    const double steadySeconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 20.0;

    SimOptions options;
    options.drivers = QStringLiteral("4AT");
    options.streamPeriodMs = 10;
    // All six channels feed the flow line, so each can be tuned in turn on the one flow sensor.
    options.flowLine = {1, 2, 3, 4, 5, 6};
    options.pressureLine = {};
    options.seed = 26;
    CSimBoard sim(options);
    if (!sim.Start()) {
        std::fprintf(stderr, "the simulated board did not start\n");
        return 1;
    }
    Instrument instrument;
    instrument.Link().portName = options.portName;
    bool connected = false;
    instrument.Link().Connect().then([&](bool ok) { connected = ok; });
    // The flag is set by a continuation while events are handled here. A refused connection and a
    // timeout both leave it false and end the same way.
    if (!RunUntil([&] { return connected; }, 5)) {
        std::fprintf(stderr, "no board answered\n");
        return 1;
    }
    Verdict verdict;
    instrument.Gate().SubmitForReply({Op::StreamOn, 0, 0, SensorKind::LiquidFlow},
                                     CommandSource::Manual, {}, verdict);
    // Lets the stream get going before the first tune: about 50 values at 10 ms.
    RunFor(0.5);
    FlowLoops& flow = instrument.Flow();

    std::printf("auto-tune (step test), per channel:\n");
    bool tuneOk = true;
    for (int c = 0; c < kChannelCount; ++c) {
        // The sensor pairing and the curve are in place before the tune of this channel starts.
        flow.SetPairing(c, SensorKind::LiquidFlow);
        flow.SetCurve(c, CurveFor(c, 0));
        bool done = false;
        bool ok = false;
        QString why;
        QObject::connect(&flow, &FlowLoops::tuneFinished, &app,
                         [&, c](int channel, bool good, const QString& text) {
                             // The signal serves all channels; a result for another one must not
                             // end this wait.
                             if (channel != c)
                                 return;
                             done = true;
                             ok = good;
                             why = text;
                         });
        const double start = SteadySeconds();
        const Verdict started = flow.StartAutoTune(c);
        if (!started.allowed) {
            std::printf("  CH%d: refused: %s\n", c + 1, qPrintable(started.text));
            tuneOk = false;
            continue;
        }
        // Waits longer than the goal, so a tune of 65 s is still reported with its time and
        // counted as a miss. On timeout ok stays false and the reason stays empty.
        RunUntil([&] { return done; }, 70);
        const double seconds = SteadySeconds() - start;
        const FlowLoopTuning t = flow.Tuning(c);
        std::printf(
            "  CH%d: %s in %.1f s (goal <= 60 s); P %.4f V/(ul/min), I %.4f "
            "V/(ul/min s), lag %.2f s, dead time %.2f s%s%s\n",
            c + 1, ok ? "tuned" : "failed", seconds, t.kp, t.ki, t.plantTau, t.deadTime,
            ok ? "" : ": ", qPrintable(why));
        tuneOk = tuneOk && ok && seconds <= 60;
        // The handler holds done, ok and why by reference, so it must be gone before this pass of
        // the loop ends.
        QObject::disconnect(&flow, &FlowLoops::tuneFinished, &app, nullptr);
        // Gives the pump up to 2 s to stop, so its flow does not run into the next channel's tune
        // on the shared line.
        RunUntil([&] { return !sim.IsChannelRunning(c); }, 2);
    }

    constexpr int kCh5 = 4;
    std::printf("setpoint steps on CH5 (tuned), water:\n");
    bool stepsOk = true;
    // Brings the loop to 1000 first, since the first step is measured from there.
    flow.SetFlow(kCh5, 1000, true, CommandSource::Manual);
    RunFor(5);
    double from = 1000;
    for (double to : {2000.0, 800.0, 1500.0}) {
        const Step step = StepTo(flow, sim, kCh5, from, to);
        std::printf(
            "  %4.0f -> %4.0f ul/min: settled within 5 %% in %.2f s (goal <= 5 s), "
            "overshoot %.1f %% (goal <= 5 %%)\n",
            from, to, step.settling, 100 * step.overshoot);
        stepsOk = stepsOk && step.settling <= 5 && step.overshoot <= 0.05;
        // The next step starts where this one ended, so the changes are +1000, -1200 and +700
        // ul/min.
        from = to;
    }

    std::printf("steady state over %.0f s at 1500 ul/min on CH5:\n", steadySeconds);
    bool steadyOk = true;
    double loopCpu = 0;
    for (int fluid = 0; fluid < 2; ++fluid) {
        // The loop is stopped while the fluid and its curve are exchanged, then started afresh on
        // the new pair.
        flow.Stop(kCh5);
        instrument.Gate().Submit({Op::SetFluid, 0, fluid, SensorKind::None}, CommandSource::Manual);
        flow.SetCurve(kCh5, CurveFor(kCh5, fluid));
        flow.SetFlow(kCh5, 1500, true, CommandSource::Manual);
        // The start-up transient passes before the handler below is connected, so it enters
        // neither the mean nor the deviation.
        RunFor(6);
        std::vector<double> values;
        auto sampled = QObject::connect(&flow, &FlowLoops::loopSample, &app,
                                        [&](int channel, double, double, double measured, double) {
                                            if (channel == kCh5)
                                                values.push_back(measured);
                                        });
        const double cpu0 = ThreadCpuSeconds();
        RunFor(steadySeconds);
        const double cpu = ThreadCpuSeconds() - cpu0;
        QObject::disconnect(sampled);
        double mean = 0;
        for (double v : values)
            mean += v;
        // The lower limit of 1 avoids dividing by a count of zero. With no values the mean is 0
        // and the coefficient below becomes 0 / 0, not a number, which fails the comparison with
        // the goal.
        mean /= double(std::max<std::size_t>(1, values.size()));
        double squares = 0;
        for (double v : values)
            squares += (v - mean) * (v - mean);
        // Standard deviation over the mean: at 1500 ul/min the 1 % goal allows a deviation of 15
        // ul/min.
        const double cv =
            std::sqrt(squares / double(std::max<std::size_t>(1, values.size()))) / mean;
        std::printf(
            "  %s: mean %.1f ul/min over %zu values, coefficient of variation %.2f %% "
            "(goal <= 1 %%)\n",
            fluid == 0 ? "water" : "IPA  ", mean, values.size(), 100 * cv);
        steadyOk = steadyOk && cv <= 0.01;
        // Only the water run is kept, because the open-loop comparison below also runs on water.
        if (fluid == 0)
            loopCpu = cpu;
    }

    // The same stream and refresh with CH5 driven open loop: the difference is the loop's.
    flow.Stop(kCh5);
    instrument.Gate().Submit({Op::SetFluid, 0, 0, SensorKind::None}, CommandSource::Manual);
    flow.SetCurve(kCh5, CurveFor(kCh5, 0));
    // The false asks for open loop: the drive comes from the curve and is not corrected by the
    // sensor. The channel is then switched on by a command of its own.
    flow.SetFlow(kCh5, 1500, false, CommandSource::Manual);
    instrument.Gate().Submit({Op::ChannelOn, kCh5, 0, SensorKind::None}, CommandSource::Manual);
    RunFor(2);
    const double cpu0 = ThreadCpuSeconds();
    RunFor(steadySeconds);
    const double openCpu = ThreadCpuSeconds() - cpu0;
    std::printf(
        "main thread CPU at a 10 ms stream: %.2f %% of a core with the loop, %.2f %% "
        "open loop: the loop's own %.3f %%\n",
        100 * loopCpu / steadySeconds, 100 * openCpu / steadySeconds,
        100 * (loopCpu - openCpu) / steadySeconds);

    // CH5 is still running here. The short wait afterwards lets the event loop carry the command
    // out before the objects are destroyed.
    instrument.Gate().AllOff(CommandSource::Safety, QStringLiteral("bench ends"));
    RunFor(0.3);
    // 0 when the tuning, step and steady goals are all met, 2 when one is missed; 1 is kept for a
    // failed setup. The CPU figures are only printed.
    return tuneOk && stepsOk && steadyOk ? 0 : 2;
}
