#!/usr/bin/env bash
# Takes a picture of the main window under Xvfb, connected to the simulated board,
# with four sensor kinds chosen and the given tab shown; "history" instead of a
# tab index takes the history plot of the session being recorded.
#   bash scripts/screenshot.sh [out.png] [tab index 0-5 | history]
# PV_BUILD_DIR picks an existing build folder instead of building build/release.
set -euo pipefail

if [ "${1:-}" = "--inner" ]; then
  # Runs inside xvfb-run: $2 picture, $3 tab index, $4 build folder, $5 work folder.
  out="$2" tab="$3" build_dir="$4" work="$5"
  export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
  mkdir -p "$XDG_CONFIG_HOME/Qeto" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Remembered port: the program connects to the board as it starts.
  printf '[General]\nComport=SIM1\n' >"$XDG_CONFIG_HOME/Qeto/Pulsaverde.conf"

  pids=()
  cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  }
  trap cleanup EXIT

  "$build_dir/sim/pulsaverde-sim" >"$work/sim.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    [ -e "$XDG_RUNTIME_DIR/pulsaverde-ports/SIM1" ] && break
    sleep 0.1
  done
  [ -e "$XDG_RUNTIME_DIR/pulsaverde-ports/SIM1" ] || { echo "The simulated board did not start." >&2; exit 1; }

  (cd "$work" && exec "$build_dir/src/programs/pulsaverde") >"$work/app.log" 2>&1 &
  pids+=($!)
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name 'Tervane Fluidik' | head -n 1)
  [ -n "$wid" ] || { echo "The program's window did not appear." >&2; exit 1; }
  sleep 1
  # No window manager here: bring the whole window onto the screen.
  xdotool windowmove "$wid" 0 0
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$wid")"

  # Dialog units to window pixels, from the window's size (295 x 430 units).
  px() { echo $(( $1 * WIDTH / 295 )); }
  py() { echo $(( $1 * HEIGHT / 430 )); }

  # Sensor slots (y 21, 36, 51, 66): Liquid Flow, Pressure, Analog 1, Gas Flow.
  slot=0
  for downs in 1 2 4 7; do
    y=$(( 21 + 15 * slot + 6 ))
    xdotool mousemove --window "$wid" "$(px 196)" "$(py "$y")" click 1
    sleep 0.5
    for _ in $(seq 1 "$downs"); do xdotool key Down; done
    xdotool key Return
    sleep 0.7
    slot=$((slot + 1))
  done

  # CH5 and CH6 on (their on/off buttons on the Control page), so that flow and
  # pressure move; then give the chart a few seconds to draw.
  for y in 337 401; do
    xdotool mousemove --window "$wid" "$(px 261)" "$(py "$y")" click 1
    sleep 0.5
  done
  sleep 6

  if [ "$tab" = history ]; then
    # Events for the markers: All off, then CH5 and CH6 on again; then the
    # History button, and Home fits the whole session into the view.
    xdotool mousemove --window "$wid" "$(px 198)" "$(py 92)" click 1
    sleep 4
    for y in 337 401; do
      xdotool mousemove --window "$wid" "$(px 261)" "$(py "$y")" click 1
      sleep 0.5
    done
    sleep 5
    xdotool mousemove --window "$wid" "$(px 148)" "$(py 92)" click 1
    hid=$(timeout 30 xdotool search --sync --onlyvisible --name "^History" | head -n 1 || true)
    [ -n "$hid" ] || { echo "The history plot did not appear." >&2; exit 1; }
    xdotool windowmove "$hid" 0 0
    sleep 3
    xdotool mousemove --window "$hid" 450 300 click 1 key Home
    sleep 2
    eval "$(xdotool getwindowgeometry --shell "$hid")"
    import -window root "$work/root.png"
    convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
    exit 0
  fi

  # The wheel over the tab row steps through the tabs.
  xdotool mousemove --window "$wid" "$(px 20)" "$(py 104)"
  for _ in $(seq 1 "$tab"); do
    xdotool click 5
    sleep 0.2
  done
  xdotool mousemove --window "$wid" "$(px 290)" "$(py 5)"

  sleep 3
  import -window root "$work/root.png"
  convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
  exit 0
fi

cd "$(dirname "$0")/.."
out="${1:-pulsaverde.png}"
tab="${2:-0}"
case "$tab" in [0-5] | history) ;; *) echo "Tab index must be 0 to 5, or history." >&2; exit 2 ;; esac
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

if [ -n "${PV_BUILD_DIR:-}" ]; then
  build_dir="$(cd "$PV_BUILD_DIR" && pwd)"
else
  bash scripts/install-deps.sh
  cmake --preset release -G Ninja
  cmake --build --preset release --target pulsaverde pulsaverde-sim pulsaverde-record \
    pulsaverde-historyplot
  build_dir="$PWD/build/release"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inner "$out" "$tab" "$build_dir" "$work"
echo "Wrote $out"
