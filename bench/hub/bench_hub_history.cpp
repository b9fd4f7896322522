// The hub's database, by hand: 24 hours of one board's pressure at 10 values
// a second read back at 1000 points (goal: the query well under the 200 ms a
// drawn day may take), and how fast the writer takes values in the batches
// the ingest makes. On SQLite and on a PostgreSQL server started here.
//
//   bench_hub_history [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

#include "HubTestServices.h"
#include "hub/HubStore.h"

namespace {

constexpr qint64 kT0 = 1767607200000;
constexpr qint64 kDayMs = 86'400'000;
constexpr int kPerSecond = 10;

HubTest::Postgres* g_postgres = nullptr;
QTemporaryDir* g_dir = nullptr;
// Kept from one run of a benchmark to the next, closed before the application goes.
std::unique_ptr<HubStore> g_days[2];

IngestBatch Batch(qint64 fromMs, int count, const QString& board) {
    IngestBatch batch;
    IngestBatch::BoardSamples b{QStringLiteral("rig-1"), board, {}};
    b.samples.reserve(count);
    for (int i = 0; i < count; ++i) {
        const qint64 t = fromMs + i * (1000 / kPerSecond);
        b.samples.append({QStringLiteral("pressure"), QStringLiteral("mbar"), t,
                          200.0 + 50.0 * std::sin(double(t) / 60000.0)});
    }
    batch.samples.append(b);
    return batch;
}

std::unique_ptr<HubStore> Open(bool postgres, const QString& name) {
    QString error;
    const QString text = postgres ? g_postgres->createDatabase(name, &error)
                                  : g_dir->filePath(name + QStringLiteral(".db"));
    auto store = std::make_unique<HubStore>(name);
    if (text.isEmpty() || !store->open(DatabaseUrl::Parse(text, &error), &error) ||
        !store->migrate(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return nullptr;
    }
    return store;
}

void History24h(benchmark::State& state) {
    const bool postgres = state.range(0) == 1;
    std::unique_ptr<HubStore>& store = g_days[postgres ? 1 : 0];
    if (!store) {
        store = Open(postgres, postgres ? QStringLiteral("day_pg") : QStringLiteral("day_sqlite"));
        QElapsedTimer timer;
        timer.start();
        QString error;
        // Written as the ingest writes: a batch every 200 ms of values.
        const int perBatch = kPerSecond * 10;  // 10 s per batch, to keep the set-up short
        for (qint64 t = kT0; t < kT0 + kDayMs; t += perBatch * (1000 / kPerSecond)) {
            HubStore::WriteCounts counts;
            if (!store->write(Batch(t, perBatch, QStringLiteral("left")), &counts, &error)) {
                state.SkipWithError(qPrintable(error));
                return;
            }
        }
        std::fprintf(stderr, "%s: a day of values (%d) written in %.1f s\n",
                     postgres ? "postgresql" : "sqlite", int(kDayMs / 1000 * kPerSecond),
                     double(timer.elapsed()) / 1000.0);
    }
    qint64 points = 0;
    for (auto _ : state) {
        const HubStore::History h =
            store->history(QStringLiteral("rig-1"), QStringLiteral("left"),
                           QStringLiteral("pressure"), kT0, kT0 + kDayMs, 1000);
        points = h.points.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = double(points);
}
BENCHMARK(History24h)->Arg(0)->Arg(1)->ArgName("postgresql")->Unit(benchmark::kMillisecond);

// Values a second the writer takes: 50 boards' 200 ms batches (7 values a message, 10 a second).
void WriteBatches(benchmark::State& state) {
    const bool postgres = state.range(0) == 1;
    static int serial = 0;
    auto store =
        Open(postgres, QStringLiteral("write_%1_%2").arg(postgres ? "pg" : "sqlite").arg(++serial));
    qint64 t = kT0;
    qint64 values = 0;
    QString error;
    for (auto _ : state) {
        IngestBatch batch;
        for (int b = 0; b < 50; ++b) {
            IngestBatch::BoardSamples one{
                QStringLiteral("rig-1"), QStringLiteral("board%1").arg(b), {}};
            for (int m = 0; m < 2; ++m) {
                for (const char* q : {"pressure", "flow", "conductivity", "analog1", "analog2",
                                      "analog3", "gasFlow"}) {
                    one.samples.append({QString::fromLatin1(q), {}, t + m * 100, double(t % 977)});
                }
            }
            batch.samples.append(one);
        }
        HubStore::WriteCounts counts;
        if (!store->write(batch, &counts, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        values += counts.samplesAdded;
        t += 200;
    }
    state.counters["values/s"] = benchmark::Counter(double(values), benchmark::Counter::kIsRate);
}
BENCHMARK(WriteBatches)->Arg(0)->Arg(1)->ArgName("postgresql")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    HubTest::Postgres postgres;
    QString error;
    if (!postgres.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    g_postgres = &postgres;
    g_dir = &dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& store : g_days) {
        store.reset();
    }
    return 0;
}
