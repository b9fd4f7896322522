#!/usr/bin/env bash
# Builds the program and runs it together with the simulated board, the window
# connected to it (SIM1) from the start. Needs a desktop session (X11 or Wayland).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release -G Ninja
cmake --build --preset release --target pulsaverde pulsaverde-sim

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: start the program from a desktop session, or use scripts/screenshot.sh to see it under Xvfb" >&2
  exit 1
fi

# The board puts its link where the program lists virtual ports.
runtime_dir="${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -un)}"
ports_dir="$runtime_dir/pulsaverde-ports"

build/release/sim/pulsaverde-sim &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 50); do
  [ -e "$ports_dir/SIM1" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "The simulated board did not start." >&2
    exit 1
  fi
  sleep 0.1
done
echo "Simulated board on $ports_dir/SIM1; the window connects to it."

build/release/src/programs/pulsaverde --port SIM1 "$@"
