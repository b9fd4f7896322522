// Protocol timing against the simulated board on a pty, as ratios to the
// documented durations: an acknowledged command the board never answers about
// 200 ms, Connect to a silent board about 200 ms, each from the call to its
// result on the calling thread. Goal: each ratio within 0.85..1.15 (read the
// median rows). The link's thread drains the port on a timer and has no quiet
// read any more, so there is no quiet-poll figure.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "SimBoard.h"
#include "link/DeviceLink.h"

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

// The results reach the calling thread through its event loop.
template <typename T>
void Await(const QFuture<T>& future) {
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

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

void BM_UnansweredStreamOn(benchmark::State& state) {
    Rig rig(true);
    if (!rig.started) {
        state.SkipWithError("no simulated board");
        return;
    }
    // The first command opens the port; that is not part of the figure.
    Await(rig.link.StreamOn(SensorKind::Pressure));
    if (!rig.link.WaitIdle() || !rig.link.IsPortOpen()) {
        state.SkipWithError("the port did not open");
        return;
    }
    Timed(state, 200.0, [&] {
        const QFuture<ReplyStatus> status = rig.link.StreamOn(SensorKind::Pressure);
        Await(status);
        benchmark::DoNotOptimize(status.result());
    });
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
        const QFuture<bool> connected = rig.link.Connect();
        Await(connected);
        benchmark::DoNotOptimize(connected.result());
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
