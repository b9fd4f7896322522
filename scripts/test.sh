#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the unit, integration
# and GUI tests (CTest) and a bounded fuzzing run of the reply parser.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=2
cmake --preset debug -G Ninja
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

# Bounded fuzzing of the receive path (clang, ASan and UBSan).
cmake --preset fuzz -G Ninja
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz.sh 200000
