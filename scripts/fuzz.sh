#!/usr/bin/env bash
# Runs the libFuzzer targets for a bounded number of inputs each: all that are
# built, or the ones named after the count. A target's dictionary
# (fuzz/<target>.dict) and seed inputs (fuzz/<target>.seeds/, copied so that
# the run does not add to them) are used when there are some.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-200000}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] && targets+=("$(basename "$target")")
  done
fi
for name in "${targets[@]}"; do
  target="build/fuzz/fuzz/$name"
  options=(-runs="$runs" -max_len=512 -seed=1)
  if [ -f "fuzz/$name.dict" ]; then
    options+=(-dict="fuzz/$name.dict")
  fi
  corpus=()
  if [ -d "fuzz/$name.seeds" ]; then
    corpus=("$(mktemp -d)")
    cp "fuzz/$name.seeds"/* "${corpus[0]}/"
  fi
  echo "== $name: $runs inputs"
  "$target" "${options[@]}" "${corpus[@]}" 2>&1 | tail -n 3
  if [ ${#corpus[@]} -gt 0 ]; then
    rm -rf "${corpus[0]}"
  fi
done
