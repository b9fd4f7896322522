// All off across a rack of boards: the time from the All off (button, F12 or
// the interface's allOff) to the last of the boards receiving its last all-off
// command (V2OFF), every board a simulated board on its own pty streaming all
// seven sensors every 10 ms at the line rate, each core refreshing itself as
// in the program. Usage: rack_alloff [boards] [trials] (default 16 and 50).
// Goal: the last wire within 100 ms, p99.
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "SimBoard.h"
#include "core/BoardRack.h"
#include "core/CommandGate.h"
#include "core/Instrument.h"

#include "EventLoopTiming.h"

using EventLoopTiming::Percentile;
using EventLoopTiming::RunUntil;
using EventLoopTiming::SteadyNs;

int main(int argc, char** argv) {
    QTemporaryDir home;
    QTemporaryDir runtime;
    // Set before the application object and the rack exist, so that settings, data and runtime
    // paths looked up later fall in temporary folders, which are removed when main returns.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QCoreApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to 1, so "abc" gives one board; the trial
    // count below behaves the same.
    const int boards = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, BoardRack::kMaxBoards) : 16;
    const int trials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;

    std::vector<std::unique_ptr<CSimBoard>> sims;
    // Each stamp has its own heap allocation because an atomic cannot be moved, and the hook keeps
    // a raw pointer that must stay valid while the vector grows.
    std::vector<std::unique_ptr<std::atomic<qint64>>> wireNs;
    for (int i = 0; i < boards; ++i) {
        SimOptions options;
        options.portName = QStringLiteral("SIM%1").arg(i + 1);
        options.streamPeriodMs = 10;
        options.streamAll = true;
        sims.push_back(std::make_unique<CSimBoard>(options));
        wireNs.push_back(std::make_unique<std::atomic<qint64>>(0));
        std::atomic<qint64>* stamp = wireNs.back().get();
        // Every V2OFF overwrites the stamp, so it holds the latest arrival; other commands leave
        // it alone.
        sims.back()->SetCommandHook([stamp](const QString& command) {
            if (command == QStringLiteral("V2OFF"))
                stamp->store(SteadyNs());
        });
        if (!sims.back()->Start()) {
            std::fprintf(stderr, "simulated board %d did not start\n", i + 1);
            return 1;
        }
    }
    BoardRack rack;
    int connected = 0;
    for (int i = 0; i < boards; ++i) {
        Instrument* board = rack.Add();
        board->Connect(QStringLiteral("SIM%1").arg(i + 1)).then(&app, [&connected](bool ok) {
            connected += ok ? 1 : 0;
        });
    }
    // The continuations run in the application's context, so the count rises only while events are
    // processed. A board whose connect yields false is not counted, and the wait then ends at its
    // limit.
    if (!RunUntil([&] { return connected == boards; }, 10000)) {
        std::fprintf(stderr, "%d of %d boards answered\n", connected, boards);
        return 1;
    }

    std::vector<double> lastMs;
    int lost = 0;
    for (int t = 0; t < trials; ++t) {
        for (Instrument* board : rack.Boards())
            board->Gate().Submit({BoardCommand::Op::ChannelOn, 4, 0, SensorKind::None},
                                 CommandSource::Manual);
        // The condition is never true, so this runs events for the whole 100 to 199 ms; the random
        // part varies where in the boards' streaming the all-off falls.
        RunUntil([] { return false; }, 100 + QRandomGenerator::global()->bounded(100));
        // Zero means not yet received. Clearing after the wait keeps a V2OFF of the previous trial
        // from counting in this one.
        for (auto& stamp : wireNs)
            stamp->store(0);
        const qint64 start = SteadyNs();
        rack.AllOff(CommandSource::Manual, QStringLiteral("All off"));
        const bool all = RunUntil(
            [&] {
                return std::all_of(wireNs.begin(), wireNs.end(),
                                   [](const auto& s) { return s->load() != 0; });
            },
            2000);
        // An incomplete trial adds no time to the percentiles; it shows only in the printed count.
        if (!all) {
            ++lost;
            continue;
        }
        // The slowest board decides: stamps 12 ms and 42.5 ms after the start give 42.5.
        qint64 last = 0;
        for (const auto& stamp : wireNs)
            last = std::max(last, stamp->load());
        lastMs.push_back(double(last - start) / 1e6);
    }
    if (lastMs.empty()) {
        std::fprintf(stderr, "no all-off reached every board\n");
        return 1;
    }
    std::printf("All off -> the last of %d wires (%zu trials, %d incomplete)\n", boards,
                lastMs.size(), lost);
    std::printf("median %.1f ms  p99 %.1f ms  max %.1f ms  (goal p99 <= 100 ms)\n",
                Percentile(lastMs, 0.5), Percentile(lastMs, 0.99), Percentile(lastMs, 1.0));
    // The goal is only printed; a p99 above it still exits with 0.
    return 0;
}
