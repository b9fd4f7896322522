#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the unit, integration,
# GUI and end-to-end tests (CTest, under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors) and bounded fuzzing runs of
# the receive path and of the automation interface's request decoder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=2
cmake --preset asan -G Ninja
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# Bounded fuzzing of the receive path (clang, ASan and UBSan).
cmake --preset fuzz -G Ninja
cmake --build --preset fuzz -j "$jobs" --target fuzz_receive
bash scripts/fuzz.sh 200000 fuzz_receive

# Bounded fuzzing of the automation interface's request decoder.
cmake --build --preset fuzz -j "$jobs" --target fuzz_request
bash scripts/fuzz.sh 200000 fuzz_request

# A short soak of the whole program (release build): streaming and logging for
# two minutes, resident memory must not grow by 1 MB after the first minute.
cmake --preset release -G Ninja
cmake --build --preset release -j "$jobs" --target whole_driver pulsaverde-sim
BUILD_DIR=build/release bash scripts/soak.sh 2
