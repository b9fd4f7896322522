// The session record's cost: CPU time per value on all threads together
// (the caller's queueing and the writer's batched SQLite inserts; goal under
// 5 us), the caller's share alone, and the file size per value.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "record/SessionFolder.h"
#include "record/SessionWriter.h"

namespace {

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

SessionWriter::Entry Sample(qint64 i) {
    SessionWriter::Entry e;
    e.type = SessionWriter::Entry::Type::Sample;
    e.quantity = 1 + int(i % 7);  // all seven quantities in turn
    e.value = 100.0 + double(i % 1000) * 0.125;
    e.monoNs = i * 14'285'714;  // seven values every 100 ms
    e.utcMs = 1'797'000'000'000 + e.monoNs / 1'000'000;
    return e;
}

// One session of range(0) values, written and closed, per iteration.
void BM_RecordSession(benchmark::State& state) {
    const qint64 n = state.range(0);
    double cpu = 0.0;
    double bytes = 0.0;
    for (auto _ : state) {
        QTemporaryDir dir;
        QString path;
        SessionWriter::Options options;
        options.folder = dir.path();
        options.queueCapacity = 1 << 20;
        const double before = ProcessCpuSeconds();
        {
            SessionWriter::Callbacks callbacks;
            callbacks.started = [&path](const QString& p) { path = p; };
            SessionWriter writer(options, SessionHeader{}, 0, 1'797'000'000'000, callbacks);
            for (qint64 i = 0; i < n; ++i) {
                writer.Push(Sample(i));
                if ((i & 4095) == 0) {
                    while (writer.Backlog() > options.queueCapacity / 2)
                        std::this_thread::yield();
                }
            }
            writer.Finish();
            writer.Join();
            if (writer.Dropped() != 0)
                state.SkipWithError("values dropped");
        }
        cpu += ProcessCpuSeconds() - before;
        bytes += double(SessionFolder::SessionSize(path));
    }
    state.counters["cpu_us_per_value"] = cpu * 1e6 / double(n) / double(state.iterations());
    state.counters["bytes_per_value"] = bytes / double(n) / double(state.iterations());
}
BENCHMARK(BM_RecordSession)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// What the caller (the GUI thread) pays per value: the queueing only. The
// queue holds all of it, so the writer's pace does not enter.
void BM_PushOnly(benchmark::State& state) {
    QTemporaryDir dir;
    SessionWriter::Options options;
    options.folder = dir.path();
    options.queueCapacity = 1 << 20;
    SessionWriter writer(options, SessionHeader{}, 0, 1'797'000'000'000, {});
    qint64 i = 0;
    for (auto _ : state)
        writer.Push(Sample(i++));
    if (writer.Dropped() != 0)
        state.SkipWithError("values dropped");
}
BENCHMARK(BM_PushOnly)->Iterations(500'000);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
