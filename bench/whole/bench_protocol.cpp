// Protocol timing against the simulated board on a pty, as ratios to the
// documented durations: a quiet poll about 10 ms, an acknowledged command the
// board never answers about 200 ms, Connect to a silent board about 200 ms.
// Goal: each ratio within 0.85..1.15 (read the median rows).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "DeviceLink.h"
#include "SimBoard.h"

namespace {

using Clock = std::chrono::steady_clock;

class CQuietNotifier final : public IConnectNotifier {
public:
    void ShowConnectError(const QString&) override {}
};

// One board and one link on it; a silent board answers nothing.
struct Rig {
    explicit Rig(bool silent) {
        SimOptions options;
        options.silent = silent;
        sim = std::make_unique<CSimBoard>(options);
        started = sim->Start();
        link.SetNotifier(&notifier);
        link.portName = QStringLiteral("SIM1");
    }
    ~Rig() {
        link.SetNotifier(nullptr);
        link.ClosePort();
        sim->Stop();
    }
    CQuietNotifier notifier;
    std::unique_ptr<CSimBoard> sim;
    CDeviceLink link;
    bool started = false;
};

template <typename Op>
void Timed(benchmark::State& state, double documentedMs, Op op) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        op();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["ratio"] =
        total * 1000.0 / static_cast<double>(state.iterations()) / documentedMs;
}

void BM_QuietPoll(benchmark::State& state) {
    Rig rig(false);
    if (!rig.started || !rig.link.OpenPort()) {
        state.SkipWithError("no simulated board");
        return;
    }
    QString out;
    rig.link.ReadText(out);  // whatever the open left behind
    Timed(state, 10.0, [&] {
        out.clear();
        rig.link.ReadText(out);
    });
}
BENCHMARK(BM_QuietPoll)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_UnansweredStreamOn(benchmark::State& state) {
    Rig rig(true);
    if (!rig.started || !rig.link.OpenPort()) {
        state.SkipWithError("no simulated board");
        return;
    }
    Timed(state, 200.0, [&] { benchmark::DoNotOptimize(rig.link.StreamOn(SensorKind::Pressure)); });
}
BENCHMARK(BM_UnansweredStreamOn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ConnectSilent(benchmark::State& state) {
    Rig rig(true);
    if (!rig.started) {
        state.SkipWithError("no simulated board");
        return;
    }
    Timed(state, 200.0, [&] {
        rig.link.portName = QStringLiteral("SIM1");
        benchmark::DoNotOptimize(rig.link.Connect());
    });
}
BENCHMARK(BM_ConnectSilent)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // A private ports folder: the board's link must not meet another run's.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
