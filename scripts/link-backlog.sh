#!/usr/bin/env bash
# Commands on the wire when a protocol sends faster than the board reads: a
# protocol of STEPS (default 40000) zero-time valve steps between "CH6 on" and
# "CH6 off", run with --run against a board on a pty that reads at the line
# rate (scripts/line-rate-board.py). Prints the commands the board received,
# whether CH6's switch-off was among them, the exit code and the time taken.
# Goal: every command received, the switch-off last but the final POFF.
# BUILD_DIR picks an existing release build.
set -euo pipefail
cd "$(dirname "$0")/.."
steps=${STEPS:-40000}
if [[ -z "${BUILD_DIR:-}" ]]; then
    cmake --preset release -G Ninja >/dev/null
    cmake --build build/release --target pulsaverde
    BUILD_DIR=build/release
fi
program=$(realpath "$BUILD_DIR/src/programs/pulsaverde")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/rt" "$work/home"
export XDG_RUNTIME_DIR=$work/rt HOME=$work/home XDG_DATA_HOME=$work/home/data \
    XDG_CONFIG_HOME=$work/home/config QT_QPA_PLATFORM=offscreen
python3 - "$steps" "$work/protocol.json" <<'PY'
import json, sys
n, path = int(sys.argv[1]), sys.argv[2]
steps = [{"step": "set", "channel": "CH6", "frequency": 150, "amplitude": 200, "on": True}]
steps += [{"step": "set", "valve": 1, "open": i % 2 == 0} for i in range(n)]
steps.append({"step": "set", "channel": "CH6", "on": False})
json.dump({"format": "pulsaverde-protocol", "version": 1, "name": "Backlog",
           "steps": steps}, open(path, "w"))
PY
python3 scripts/line-rate-board.py "$XDG_RUNTIME_DIR/pulsaverde-ports" LINE1 "$work/received" &
board=$!
sleep 1
start=$(date +%s%N)
set +e
"$program" --run "$work/protocol.json" --port LINE1 >"$work/out" 2>"$work/err"
code=$?
set -e
seconds=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 1
kill "$board"
wait "$board" || true
sent=$((steps + 3))  # F2=150, P6V200, the valve steps, P6OFF
valves=$(grep -c '^V1O' "$work/received" || true)
echo "== ${steps} zero-time steps against a board reading at 115200 baud =="
echo "protocol commands on the wire: $((valves + $(grep -c -E '^(F2=150|P6V200|P6OFF)$' "$work/received" || true))) of ${sent}"
echo "P6OFF received: $(grep -c '^P6OFF$' "$work/received" || true)   POFF received: $(grep -c '^POFF$' "$work/received" || true)"
echo "'command dropped' warnings: $(grep -c 'command dropped' "$work/err" || true)"
echo "exit code ${code} after ${seconds} ms; last lines:"
{ grep -v 'command dropped' "$work/err" || true; } | tail -3
tail -1 "$work/out"
