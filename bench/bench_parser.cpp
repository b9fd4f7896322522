// Throughput of the reply parser on a realistic mix of the board's lines:
// mostly sensor values, some status words, driver reports, identification and
// noise. Reported as items (lines) per second.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "board/ReplyParser.h"

namespace {

const std::vector<std::string>& Lines() {
    static const std::vector<std::string> lines = [] {
        const char* const mix[] = {
            "p=0.125",
            "V=1.532",
            "G=12.50",
            "TC=35.5",
            "p=0.131",
            "V=1.529",
            "A1=2048 A2=1024 A3=512",
            "OK",
            "p=-0.002",
            "V=0.000",
            "Driver: 4AT",
            "p=1.2e-1",
            "V=15.25",
            "Pulsaverde v1.20230317",
            "#*~ garbage 7f3a .. ;",
            "FAIL",
            "ERROR: kv-Salva missing",
            "G=abc",
            "TC=36.0",
            "A1=4095",
        };
        std::vector<std::string> out;
        for (int i = 0; i < 50; ++i) {
            for (const char* line : mix) {
                out.emplace_back(line);
            }
        }
        return out;
    }();
    return lines;
}

// The received text as the link hands it over: CR LF lines, cut into the
// 128-byte chunks of the serial reads, so lines are split across calls.
std::vector<std::string> Chunks() {
    std::string text;
    for (const std::string& line : Lines()) {
        text += line;
        text += "\r\n";
    }
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += 128) {
        chunks.push_back(text.substr(at, 128));
    }
    return chunks;
}

void BM_ParseReceived(benchmark::State& state) {
    const std::vector<std::string> chunks = Chunks();
    DeviceState device;
    for (auto _ : state) {
        for (const std::string& chunk : chunks) {
            ParseReceived(chunk, device);
        }
        benchmark::DoNotOptimize(device);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Lines().size()));
}
BENCHMARK(BM_ParseReceived);

void BM_ParseLine(benchmark::State& state) {
    const std::vector<std::string>& lines = Lines();
    DeviceState device;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            ParseLine(line, device);
        }
        benchmark::DoNotOptimize(device);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ParseLine);

}  // namespace

BENCHMARK_MAIN();
