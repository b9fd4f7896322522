#!/usr/bin/env bash
# Step-start timing of a protocol run on the real clock: runs a one-hour
# protocol once (SECONDS_TO_RUN=60 for a quick look) and prints the median and p99 of
# the step starts' error from their planned times, and the drift between the
# first and the last tenth of the run. Goal: median <= 5 ms, p99 <= 20 ms.
# BUILD_DIR picks an existing build with the benchmarks (PV_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SECONDS_TO_RUN:-3600}
if [[ -z "${BUILD_DIR:-}" ]]; then
    cmake -S . -B build/timing -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_TESTS=OFF >/dev/null
    cmake --build build/timing --target protocol_timing
    BUILD_DIR=build/timing
fi
echo "== protocol step-start timing, ${seconds} s on the real clock =="
"$BUILD_DIR/bench/protocol_timing" "$seconds"
