#!/usr/bin/env bash
# Takes the README's pictures of the program, connected to the simulated board,
# under Xvfb: every tab, the Safety view, the History of the session and the
# alarm banner (the board pulled at the end), on three screens:
#   1366x768           the window at its least size, the window alone
#   1920x1080          the window filling the screen
#   1920x1080-scale2   the same at QT_SCALE_FACTOR=2 (a 3840x2160 screen)
# into docs/screenshots/<screen>/, and the window with four simulated boards
# (the board bar above the first board's window, the fourth board pulled) at
# 1366x768 into docs/screenshots/four-boards.png. One command, the same steps
# every time:
#   bash scripts/screenshot.sh [folder] [four-boards]   (default docs/screenshots;
#                                                        four-boards: that picture only)
# PV_BUILD_DIR picks an existing build folder instead of building build/release.
set -euo pipefail

if [ "${1:-}" = "--inner-boards" ]; then
  # Runs inside xvfb-run: $2 folder, $3 build folder, $4 work folder.
  out="$2" build_dir="$3" work="$4"
  export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
  export HOME="$work/home"
  mkdir -p "$XDG_CONFIG_HOME/Qeto" "$XDG_RUNTIME_DIR" "$HOME" "$out"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Every board's slots as a new board takes them: the program's values
  # (Liquid Flow, Pressure, Analog 1, Gas Flow).
  printf '[General]\nSlot1=1\nSlot2=2\nSlot3=4\nSlot4=7\n' >"$XDG_CONFIG_HOME/Qeto/Pulsaverde.conf"

  pids=()
  cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  }
  trap cleanup EXIT

  # Made here: two simulators starting at once would race to make it.
  mkdir -p -m 700 "$XDG_RUNTIME_DIR/pulsaverde-ports"
  # SIM1..SIM3 in one simulator; SIM4 alone, so that it can be pulled.
  "$build_dir/sim/pulsaverde-sim" --boards 3 >"$work/sim.log" 2>&1 &
  pids+=($!)
  "$build_dir/sim/pulsaverde-sim" --name SIM4 >"$work/sim4.log" 2>&1 &
  pulled=$!
  pids+=($!)
  for n in 1 2 3 4; do
    for _ in $(seq 1 50); do
      [ -e "$XDG_RUNTIME_DIR/pulsaverde-ports/SIM$n" ] && break
      sleep 0.1
    done
    [ -e "$XDG_RUNTIME_DIR/pulsaverde-ports/SIM$n" ] ||
      { echo "The simulated board SIM$n did not start." >&2; exit 1; }
  done

  (cd "$work" && exec "$build_dir/src/programs/pulsaverde" --port "left rig=SIM1" \
    --port "right rig=SIM2" --port mixer=SIM3 --port rinse=SIM4) >"$work/app.log" 2>&1 &
  pids+=($!)
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name 'Tervane Fluidik' | head -n 1)
  [ -n "$wid" ] || { echo "The program's window did not appear." >&2; exit 1; }
  sleep 1
  xdotool windowmove "$wid" 0 0
  sleep 4
  # The fourth board pulled: its entry turns lost with its alarm, the others go on.
  kill "$pulled"
  wait "$pulled" 2>/dev/null || true
  # The pointer off the window, so that no entry shows its tooltip.
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + WIDTH + 50)) $((Y + 50))
  sleep 4
  import -window root "$work/root.png"
  convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/four-boards.png"
  exit 0
fi

if [ "${1:-}" = "--inner" ]; then
  # Runs inside xvfb-run: $2 folder, $3 build folder, $4 work folder,
  # $5 "least" or "fill", $6 scale factor.
  out="$2" build_dir="$3" work="$4" size="$5" scale="$6"
  export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
  export HOME="$work/home" QT_SCALE_FACTOR="$scale"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$out"

  pids=()
  cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  }
  trap cleanup EXIT

  "$build_dir/sim/pulsaverde-sim" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 1 50); do
    [ -e "$XDG_RUNTIME_DIR/pulsaverde-ports/SIM1" ] && break
    sleep 0.1
  done
  [ -e "$XDG_RUNTIME_DIR/pulsaverde-ports/SIM1" ] || { echo "The simulated board did not start." >&2; exit 1; }

  (cd "$work" && exec "$build_dir/src/programs/pulsaverde" --port SIM1) >"$work/app.log" 2>&1 &
  pids+=($!)
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name 'Tervane Fluidik' | head -n 1)
  [ -n "$wid" ] || { echo "The program's window did not appear." >&2; exit 1; }
  sleep 1
  # No window manager here: bring the whole window onto the screen.
  xdotool windowmove "$wid" 0 0
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  least_width=$WIDTH least_height=$HEIGHT

  # Dialog units to window pixels, from the window's least size (295 x 430
  # units); controls that follow the right edge move by what it grew.
  px() { echo $(( $1 * least_width / 295 )); }
  py() { echo $(( $1 * least_height / 430 )); }
  grown=0
  pxr() { echo $(( $1 * least_width / 295 + grown )); }
  click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep "${3:-0.5}"; }

  # Sensor slots (y 21, 36, 51, 66): Liquid Flow, Pressure, Analog 1, Gas Flow.
  slot=0
  for downs in 1 2 4 7; do
    click "$(px 196)" "$(py $(( 21 + 15 * slot + 6 )))"
    for _ in $(seq 1 "$downs"); do xdotool key Down; done
    xdotool key Return
    sleep 0.7
    slot=$((slot + 1))
  done
  # CH5 and CH6 on (their on/off buttons on the Control page), so that flow and
  # pressure move.
  for y in 337 401; do click "$(px 261)" "$(py "$y")"; done

  if [ "$size" = fill ]; then
    eval "$(xdotool getdisplaygeometry --shell)"
    xdotool windowsize "$wid" "$WIDTH" "$HEIGHT"
    xdotool windowmove "$wid" 0 0
    sleep 1
    grown=$(( WIDTH - least_width ))
  fi
  sleep 6

  # The window alone at its least size; the whole screen when it fills it.
  shoot() {
    local name="$1" window="${2:-$wid}"
    import -window root "$work/root.png"
    if [ "$size" = fill ]; then
      cp "$work/root.png" "$out/$name.png"
    else
      eval "$(xdotool getwindowgeometry --shell "$window")"
      convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$name.png"
    fi
  }

  # The wheel over the tab row steps through the tabs; the pointer then rests
  # on the title so that nothing shows hovered.
  names=(control timer graph datalogging regulation protocol)
  for i in "${!names[@]}"; do
    if [ "$i" -gt 0 ]; then
      xdotool mousemove --window "$wid" "$(px 20)" "$(py 104)" click 5
    fi
    xdotool mousemove --window "$wid" 2 2
    sleep 2
    shoot "${names[$i]}"
  done
  # Back to the Control page for what follows.
  xdotool mousemove --window "$wid" "$(px 20)" "$(py 104)"
  for _ in 1 2 3 4 5; do xdotool click 4; sleep 0.2; done

  # The Safety view, beside the window; then out of the way.
  click "$(pxr 239)" "$(py 92)" 1
  sid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Safety$' | head -n 1 || true)
  [ -n "$sid" ] || { echo "The Safety view did not appear." >&2; exit 1; }
  xdotool windowmove "$sid" 0 0
  sleep 2
  shoot safety-view "$sid"
  xdotool windowunmap "$sid"

  # The History of this session: All off and CH5 and CH6 on again give the
  # plot its markers; Home fits the whole session into the view.
  click "$(pxr 198)" "$(py 92)" 3
  for y in 337 401; do click "$(px 261)" "$(py "$y")"; done
  sleep 4
  click "$(pxr 148)" "$(py 92)" 1
  hid=$(timeout 30 xdotool search --sync --onlyvisible --name '^History' | head -n 1 || true)
  [ -n "$hid" ] || { echo "The history plot did not appear." >&2; exit 1; }
  xdotool windowmove "$hid" 0 0
  sleep 3
  xdotool mousemove --window "$hid" 450 300 click 1 key Home
  sleep 2
  shoot history-session "$hid"
  xdotool windowunmap "$hid"

  # The board pulled: the alarm banner above the tabs, every output off.
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  xdotool mousemove --window "$wid" 2 2
  sleep 4
  shoot alarm-banner
  exit 0
fi

cd "$(dirname "$0")/.."
folder="${1:-docs/screenshots}"
only="${2:-}"
case "$folder" in /*) ;; *) folder="$PWD/$folder" ;; esac

if [ -n "${PV_BUILD_DIR:-}" ]; then
  build_dir="$(cd "$PV_BUILD_DIR" && pwd)"
else
  bash scripts/install-deps.sh
  cmake --preset release -G Ninja
  cmake --build --preset release --target pulsaverde pulsaverde-sim pulsaverde-record \
    pulsaverde-historyplot
  build_dir="$PWD/build/release"
fi

# screen name, X screen size, window size, scale factor
screens=(
  "1366x768 1366x768 least 1"
  "1920x1080 1920x1080 fill 1"
  "1920x1080-scale2 3840x2160 fill 2"
)
for entry in "${screens[@]}"; do
  [ -z "$only" ] || break
  read -r name screen size scale <<<"$entry"
  work="$(mktemp -d)"
  xvfb-run -a -s "-screen 0 ${screen}x24" \
    bash "$0" --inner "$folder/$name" "$build_dir" "$work" "$size" "$scale" ||
    { cat "$work/app.log" >&2 || true; rm -rf "$work"; exit 1; }
  rm -rf "$work"
  echo "Wrote $folder/$name"
done

work="$(mktemp -d)"
xvfb-run -a -s "-screen 0 1366x768x24" bash "$0" --inner-boards "$folder" "$build_dir" "$work" ||
  { cat "$work/app.log" >&2 || true; rm -rf "$work"; exit 1; }
rm -rf "$work"
echo "Wrote $folder/four-boards.png"
