#!/usr/bin/env bash
# Soak: the whole program streams all seven sensors from the simulated board and
# logs every second for N minutes (default 30); VmRSS is sampled every 10 s and
# the growth after the first minute is printed. Goal: under 1 MB (1024 kB).
#   scripts/soak.sh [minutes]
# BUILD_DIR picks an existing build (default: the release preset, built here).
# PV_SOAK_PERIOD_MS sets the board's stream period (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-30}
period=${PV_SOAK_PERIOD_MS:-10}
if [[ -z "${BUILD_DIR:-}" ]]; then
    BUILD_DIR=build/release
    cmake --preset release -G Ninja >/dev/null
    cmake --build --preset release --target whole_driver pulsaverde-sim >/dev/null
fi
driver="$BUILD_DIR/bench/whole/whole_driver"
[[ -x "$driver" ]] || { echo "no $driver" >&2; exit 2; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The serial trace lines go nowhere: a terminal would cost more than the program.
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} \
    "$driver" --seconds $((minutes * 60)) --period-ms "$period" >"$out" 2>/dev/null &
pid=$!

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true; }

start=$SECONDS
base=""
last=""
peak=0
echo "t_s vmrss_kb"
while kill -0 "$pid" 2>/dev/null; do
    sleep 10
    now=$(rss)
    [[ -n "$now" ]] || break
    t=$((SECONDS - start))
    echo "$t $now"
    last=$now
    if [[ -z "$base" && $t -ge 60 ]]; then
        base=$now
    fi
    if [[ -n "$base" && $now -gt $peak ]]; then
        peak=$now
    fi
done
status=0
wait "$pid" || status=$?
cat "$out"
if [[ $status -ne 0 || -z "$base" ]]; then
    echo "soak: the run failed (exit $status) or ended before the first minute" >&2
    exit 1
fi
growth=$((last - base))
echo "rss_after_1min_kb $base"
echo "rss_end_kb $last"
echo "rss_peak_after_1min_kb $peak"
echo "growth_after_1min_kb $growth (goal < 1024)"
[[ $growth -lt 1024 ]]
