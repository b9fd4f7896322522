#!/usr/bin/env bash
# Runs the libFuzzer targets for a bounded number of inputs each.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-200000}"
for target in build/fuzz/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  echo "== $(basename "$target"): $runs inputs"
  "$target" -runs="$runs" -max_len=512 -seed=1 2>&1 | tail -n 3
done
