// Time from the value that trips an all-off alarm to the all-off bytes on the
// wire: the simulated board on a pty streams pressure every 10 ms, the core
// refreshes itself every 100 ms as in the program, and a high-pressure
// rule (no hold time, so the first value past it trips) is armed at a random
// moment between refreshes. Measured from the arrival of the first value after
// arming (the link thread's stamp) to the board receiving the last all-off
// command (V2OFF), both on the steady clock. Usage: alloff_latency [trials]
// (default 100). Goal: p99 <= 150 ms.
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "SimBoard.h"
#include "core/Instrument.h"

#include "EventLoopTiming.h"

using EventLoopTiming::Percentile;
using EventLoopTiming::RunUntil;
using EventLoopTiming::SteadyNs;

int main(int argc, char** argv) {
    // Private settings and ports folders: the user's own rules stay out of it.
    QTemporaryDir home;
    QTemporaryDir runtime;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QCoreApplication app(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;

    SimOptions options;
    options.drivers = QStringLiteral("4AT");
    options.streamPeriodMs = 10;
    CSimBoard sim(options);
    if (!sim.Start()) {
        std::fprintf(stderr, "the simulated board did not start\n");
        return 1;
    }
    std::atomic<qint64> wireNs{0};
    sim.SetCommandHook([&wireNs](const QString& command) {
        if (command == QStringLiteral("V2OFF"))
            wireNs.store(SteadyNs());
    });

    Instrument instrument;
    instrument.Link().portName = QStringLiteral("SIM1");
    bool connected = false;
    instrument.Link().Connect().then(&app, [&connected](bool ok) { connected = ok; });
    if (!RunUntil([&] { return connected; }, 3000)) {
        std::fprintf(stderr, "no board answered\n");
        return 1;
    }
    Verdict verdict;
    instrument.Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure},
                                     CommandSource::Manual, {}, verdict);

    // The core refreshes itself every Instrument::kTickMs, as in the program.
    qint64 armedNs = 0;
    qint64 valueNs = 0;
    QObject::connect(
        &instrument, &Instrument::samplesTaken, &app, [&](const std::vector<LinkSample>& samples) {
            if (armedNs == 0 || valueNs != 0)
                return;
            for (const LinkSample& sample : samples) {
                if (sample.kind == SensorKind::Pressure && sample.monotonicNs >= armedNs) {
                    valueNs = sample.monotonicNs;
                    return;
                }
            }
        });

    AlarmSettings quiet;
    AlarmSettings armed;
    AlarmRule& rule = armed.rules[int(SensorKind::Pressure)];
    rule.hasHigh = true;
    rule.high = -1;  // every pressure the board reports is past it
    rule.holdMs = 0;
    rule.action = AlarmAction::AllOff;

    std::vector<double> ms;
    int lost = 0;
    for (int t = 0; t < trials; ++t) {
        instrument.Alarms().SetSettings(quiet);
        instrument.Alarms().AcknowledgeAll();
        // A random phase against the refresh.
        RunUntil([] { return false; }, 50 + QRandomGenerator::global()->bounded(100));
        wireNs.store(0);
        valueNs = 0;
        armedNs = SteadyNs();
        instrument.Alarms().SetSettings(armed);
        if (!RunUntil([&] { return wireNs.load() != 0 && valueNs != 0; }, 2000)) {
            ++lost;
            continue;
        }
        ms.push_back(double(wireNs.load() - valueNs) / 1e6);
        armedNs = 0;
    }
    if (ms.empty()) {
        std::fprintf(stderr, "no all-off reached the board\n");
        return 1;
    }
    std::printf("value past threshold -> all-off on the wire (%zu trials, %d lost)\n", ms.size(),
                lost);
    std::printf("median %.1f ms  p99 %.1f ms  max %.1f ms  (goal p99 <= 150 ms)\n",
                Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
    instrument.Link().Disconnect();
    instrument.Link().WaitIdle();
    sim.Stop();
    return 0;
}
