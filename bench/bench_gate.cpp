// The command gate and the alarm watch sit on every command and every value,
// so their cost per item matters (goal: under 2 us per value on one core).
#include <benchmark/benchmark.h>

#include "board/ReplyParser.h"
#include "core/AlarmMonitor.h"
#include "core/CommandGate.h"
#include "link/LinkCommands.h"
#include "settings/VirtualClock.h"

namespace {

// A link that takes every command and sends nothing: only the gate is measured.
class NullLink : public ILinkCommands {
public:
    // Handing the value to DoNotOptimize keeps the compiler from dropping the work that produced
    // it.
    bool SwitchOn(int, int v, std::optional<int>) override {
        benchmark::DoNotOptimize(v);
        return true;
    }
    bool ChannelOff(int) override { return true; }
    bool SetAmplitude(int, int v) override {
        benchmark::DoNotOptimize(v);
        return true;
    }
    bool SetFrequency(int, int v) override {
        benchmark::DoNotOptimize(v);
        return true;
    }
    bool SetShape(int, int) override { return true; }
    bool OpenValve(int) override { return true; }
    bool CloseValve(int) override { return true; }
    bool SetFluid(int) override { return true; }
    // The future is already finished, so no time spent waiting for a board enters the figures.
    QFuture<ReplyStatus> StreamOn(SensorKind) override {
        return QtFuture::makeReadyFuture(ReplyStatus::Ok);
    }
    void StreamOff(SensorKind) override {}
    QFuture<ReplyStatus> SelectRegulation(int) override {
        return QtFuture::makeReadyFuture(ReplyStatus::Ok);
    }
    bool SetRegulationTarget(int) override { return true; }
    bool StartRegulation() override { return true; }
    bool StopRegulation() override { return true; }
    bool ToggleLed() override { return true; }
    bool AllOff(bool, bool) override { return true; }
    // Together with the zero from TakeDropped, this shows the gate a link that is never full and
    // never loses a command.
    bool HasRoom() const override { return true; }
    int TakeDropped() override { return 0; }
    bool IsBoardConnected() const override { return true; }
    // Every driver but one counts as installed; the commands timed below go to channel 1.
    bool IsDriverInstalled(int d) const override { return d != kDriverAltis; }
    bool IsStreamOn(SensorKind) const override { return true; }
};

void BM_GateAllowedCommand(benchmark::State& state) {
    NullLink link;
    VirtualClock clock;
    BoardState board;
    // The gate keeps to this order of declaration: the link, board state and clock it is given are
    // made before it and destroyed after it.
    CommandGate gate(link, board, &clock);
    int v = 1;
    for (auto _ : state) {
        const Verdict verdict = gate.Submit(
            {BoardCommand::Op::SetAmplitude, 1, v, SensorKind::None}, CommandSource::Manual);
        benchmark::DoNotOptimize(verdict.allowed);
        // Runs 1 to 250 and back to 1, so no command repeats the amplitude before it.
        v = v % 250 + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateAllowedCommand);

void BM_GateRefusedCommand(benchmark::State& state) {
    NullLink link;
    VirtualClock clock;
    BoardState board;
    CommandGate gate(link, board, &clock);
    // Taken once, before timing starts, so that only the refusal is measured. The manual commands
    // below then come from a source that does not hold the output.
    gate.TakeOutput(Output::Ch2, CommandSource::Regulation);
    for (auto _ : state) {
        const Verdict verdict = gate.Submit(
            {BoardCommand::Op::SetAmplitude, 1, 100, SensorKind::None}, CommandSource::Manual);
        benchmark::DoNotOptimize(verdict.allowed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateRefusedCommand);

// One value through the alarm watch, both thresholds armed, inside the band
// most of the time as in a normal run.
void BM_AlarmPerValue(benchmark::State& state) {
    NullLink link;
    VirtualClock clock;
    BoardState board;
    CommandGate gate(link, board, &clock);
    AlarmMonitor monitor(gate, &clock);
    AlarmSettings settings;
    AlarmRule& rule = settings.rules[int(SensorKind::Pressure)];
    rule.hasLow = rule.hasHigh = true;
    rule.low = 10;
    rule.high = 900;
    rule.hysteresis = 5;
    rule.holdMs = 1000;
    monitor.SetSettings(settings);
    double value = 100;
    for (auto _ : state) {
        // The virtual clock moves 10 ms per value, the pace of a streaming board, without any real
        // waiting. Its small cost is part of the measured time.
        clock.AdvanceBy(std::chrono::milliseconds(10));
        monitor.OnValue(SensorKind::Pressure, value);
        // Climbs from 100 in steps of 1.5 to 800.5, then starts over after 468 values. It stays
        // between the thresholds of 10 and 900, so the cost of an alarm tripping is not in the
        // result.
        value = value > 800 ? 100 : value + 1.5;
    }
    // The goal of 2 us per value corresponds to at least 500,000 items a second in the report.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlarmPerValue);

// A parsed state with all seven kinds new, as the window reads it on each
// refresh; items are values.
void BM_AlarmStatePerValue(benchmark::State& state) {
    NullLink link;
    VirtualClock clock;
    BoardState board;
    CommandGate gate(link, board, &clock);
    AlarmMonitor monitor(gate, &clock);
    AlarmSettings settings;
    // Starts at 1, like the counting loop below, so index 0 gets no rule and no values.
    for (int k = 1; k < kSensorKindCount; ++k) {
        settings.rules[k].hasHigh = true;
        // Far above any value given here, so each rule is armed but none trips.
        settings.rules[k].high = 1e9;
    }
    monitor.SetSettings(settings);
    DeviceState device;
    device.pressure = 0.2;
    for (auto _ : state) {
        clock.AdvanceBy(std::chrono::milliseconds(10));
        // Raising the counts is what marks the kinds as new; the values themselves stay as they
        // were set before the loop.
        for (int k = 1; k < kSensorKindCount; ++k)
            ++device.valueCount[k];
        monitor.OnState(device);
        monitor.Poll();
    }
    // One pass covers every kind but index 0. With seven kinds, 1000 passes count as 7000 items,
    // which makes the figure comparable with the benchmark for single values. The call to Poll is
    // shared among them.
    state.SetItemsProcessed(state.iterations() * (kSensorKindCount - 1));
}
BENCHMARK(BM_AlarmStatePerValue);

}  // namespace

BENCHMARK_MAIN();
