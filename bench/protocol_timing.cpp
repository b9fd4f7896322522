// Step-start timing of a protocol run on the real clock: each step's actual
// start against its planned time (the sum of the durations before it).
// Commands go to a gate that only counts them, so this measures the runner
// and the event loop, not the board. Usage: protocol_timing [seconds]
// (default 3600). Goal: median <= 5 ms, p99 <= 20 ms, no drift.
#include <QCoreApplication>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "board/ICommandGate.h"
#include "protocol/ProtocolChecker.h"
#include "protocol/ProtocolRunner.h"
#include "settings/SteadyClock.h"

namespace {

// Stands in for the board: every command is accepted and counted, and every request for an output
// is granted. A command costs one increment and waits for nothing, so no board delay enters the
// step times.
class CountingGate : public ICommandGate {
public:
    Verdict Submit(const BoardCommand&, CommandSource, const QString&) override {
        ++commands;
        return {};
    }
    bool TakeOutput(Output, CommandSource) override { return true; }
    void ReleaseOutput(Output, CommandSource) override {}
    CommandSource OwnerOf(Output) const override { return CommandSource::Manual; }
    long commands = 0;
};

// Switches one channel; the other fields of the step keep their defaults.
ProtocolStep Set(int channel, bool on) {
    ProtocolStep s;
    s.type = ProtocolStep::Type::Set;
    s.channel = channel;
    s.on = on;
    return s;
}

ProtocolStep Wait(qint64 ms) {
    ProtocolStep s;
    s.type = ProtocolStep::Type::Wait;
    s.durationMs = ms;
    return s;
}

// Passes of 5 s: switching, waits of odd lengths and a ramp at 100 ms.
Protocol TimingProtocol(qint64 seconds) {
    // One pass lasts 730 + 1270 + 2000 + 1000 = 5000 ms, as switching has no duration of its own.
    // The ramp covers 20 periods of 100 ms.
    ProtocolStep ramp;
    ramp.type = ProtocolStep::Type::Ramp;
    ramp.channel = 1;
    ramp.from = 100;
    ramp.to = 200;
    ramp.durationMs = 2000;
    ramp.periodMs = 100;
    ProtocolStep repeat;
    repeat.type = ProtocolStep::Type::Repeat;
    // Whole passes only, and at least one: 3600 s gives 720, 12 s gives 2 (10 s of running), 3 s
    // gives 1 (5 s).
    repeat.count = static_cast<int>(std::max<qint64>(1, seconds / 5));
    repeat.steps = {Set(2, true), Wait(730), Set(2, false), Wait(1270), ramp, Wait(1000)};
    Protocol protocol;
    protocol.name = QStringLiteral("timing");
    protocol.steps = {repeat};
    return protocol;
}

// Nearest-rank quantile without interpolation; 0 for no values. It sorts its own copy, so the
// caller's order is kept, which the drift figure needs.
double Quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest index. For five values q = 0.5 gives 2.5, cut to 2, the
    // middle one; q = 1 gives 4.5, cut to 4, the largest.
    const auto i = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // Text that is not a number gives 0 and ends in the usage message.
    const qint64 seconds = argc > 1 ? QByteArray(argv[1]).toLongLong() : 3600;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: protocol_timing [seconds]\n");
        return 2;
    }
    SteadyClock clock;
    // The runner is handed the clock and the gate, so both are declared before it and outlive it.
    CountingGate gate;
    ProtocolRunner runner(gate, clock, nullptr, nullptr);
    std::vector<double> errors;  // ms, actual minus planned
    // Six steps in a pass of 5 s are 1.2 starts a second, so in a long run the list does not have
    // to grow, and copy itself, while being timed.
    errors.reserve(static_cast<std::size_t>(seconds * 2));
    // Connected without a context object, so the handler runs directly inside the signal and no
    // queueing is added to the time it reads.
    QObject::connect(&runner, &ProtocolRunner::stepStarted,
                     [&](const StepPath& path, qint64 planned, qint64) {
                         if (path.size() < 2)
                             return;  // the repeat itself
                         // Brings the clock to milliseconds since the start, the scale of the
                         // planned time. A reading of 5732.4 ms with a start at 5000 gives 732.4;
                         // against a planned 730 the step was 2.4 ms late.
                         const double actual = static_cast<double>(clock.SteadyNs()) / 1e6 -
                                               static_cast<double>(runner.StartClockMs());
                         errors.push_back(actual - static_cast<double>(planned));
                     });
    QString reason;
    QObject::connect(&runner, &ProtocolRunner::finished,
                     [&](ProtocolRunner::Outcome, const QString& r) {
                         reason = r;
                         // Ends app.exec() below. The handler is connected before the start, so
                         // the end cannot be missed.
                         app.quit();
                     });
    ProtocolContext context;
    // There is no board to report its drivers, so the one for this run is declared by hand.
    context.driverInstalled[kDriverAltis4] = true;
    QString error;
    if (!runner.Start(TimingProtocol(seconds), context, &error)) {
        std::fprintf(stderr, "refused: %s\n", qPrintable(error));
        return 1;
    }
    app.exec();

    // The errors are in the order of the starts, so the two ends of the list are the beginning and
    // the end of the run: 432 each out of 4320.
    const std::size_t tenth = std::max<std::size_t>(1, errors.size() / 10);
    const std::vector<double> first(errors.begin(), errors.begin() + static_cast<long>(tenth));
    const std::vector<double> last(errors.end() - static_cast<long>(tenth), errors.end());
    const double median = Quantile(errors, 0.5);
    const double p99 = Quantile(errors, 0.99);
    QTextStream out(stdout);
    out << "protocol run: " << seconds << " s, " << errors.size() << " step starts, "
        << gate.commands << " commands (" << reason << ")\n";
    out << "step-start error ms: median " << QString::number(median, 'f', 3) << "  p99 "
        << QString::number(p99, 'f', 3) << "  max "
        << QString::number(Quantile(errors, 1.0), 'f', 3) << "  min "
        << QString::number(Quantile(errors, 0.0), 'f', 3) << "\n";
    // Medians keep single late starts out of the comparison. A delay that adds up from step to
    // step shows as a positive number, while a constant delay cancels out.
    out << "drift: median of the last tenth minus the first tenth "
        << QString::number(Quantile(last, 0.5) - Quantile(first, 0.5), 'f', 3) << " ms\n";
    // The errors are signed, so a step that starts early counts as negative here and shows in the
    // minimum. Drift is printed but does not enter the verdict.
    const bool met = median <= 5.0 && p99 <= 20.0;
    out << "goal median <= 5 ms, p99 <= 20 ms: " << (met ? "met" : "MISSED") << "\n";
    // 1 also stands for a refused protocol, and 2 for a wrong argument.
    return met ? 0 : 1;
}
