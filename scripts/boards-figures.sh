#!/usr/bin/env bash
# Figures of several boards in one program, each printed with its goal and
# met/MISSED. Builds the release preset (BUILD_DIR picks an existing build),
# then:
#   window    the window with one board, then with four, each board streaming
#             all seven sensors every 10 ms paced at the line rate, the Graph
#             page shown, recording (whole_driver --boards N, in its own X
#             display): CPU of the whole program against one board's in the
#             same run (goal <= 1.5 x), resident memory per added board (goal
#             <= 3 MB), the GUI thread's answer to the window manager's ping from
#             outside (gui_ping; goal p99 <= 16 ms, max <= 50 ms).
#   headless  sixteen boards without a window, the interface on, every board
#             streaming all seven every 10 ms: CPU of the program read from
#             /proc (goal <= 8 % of one core).
#   alloff    All off across sixteen boards to the last wire (rack_alloff; goal
#             p99 <= 100 ms).
# SECONDS_PER_RUN (default 60) sets each measured run's length; FIGURES_ONLY
# ("window headless alloff") picks parts.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${PV_FIGURES_INNER:-}" ]]; then
    if [[ -z "${BUILD_DIR:-}" ]]; then
        cmake --preset release -G Ninja >/dev/null
        cmake --build --preset release
        export BUILD_DIR=build/release
    fi
    export PV_FIGURES_INNER=1
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

b=$(cd "$BUILD_DIR" && pwd)
seconds=${SECONDS_PER_RUN:-60}
only=${FIGURES_ONLY:-window headless alloff}
part() { [[ " $only " == *" $1 "* ]]; }
export QT_QPA_PLATFORM=xcb
title=${PV_WINDOW_TITLE:-Pulsaverde App 2.1.0 - Tervane Fluidik GmbH}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=scripts/figures-lib.sh
source scripts/figures-lib.sh  # from the checkout, where the script went
# utime + stime of a process, in clock ticks.
ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

if part window; then
    echo "== The window, one board then four, all seven sensors every 10 ms paced, Graph page, recording (${seconds} s each) =="
    for n in 1 4; do
        "$b/bench/whole/whole_driver" --boards "$n" --seconds "$seconds" --period-ms 10 \
            >"$work/window$n.txt" 2>"$work/window$n.err" &
        driver=$!
        pids+=("$driver")
        # The ping runs beside the measured run, from outside the program.
        sleep 4
        "$b/bench/whole/gui_ping" --title "$title" --seconds $((seconds - 8)) \
            >"$work/ping$n.txt" 2>"$work/ping$n.err" || true
        wait "$driver" || { echo "whole_driver --boards $n failed: $(cat "$work/window$n.err")"; }
    done
    cpu1=$(value cpu_percent "$work/window1.txt")
    cpu4=$(value cpu_percent "$work/window4.txt")
    rss1=$(value vmrss_kb "$work/window1.txt")
    rss4=$(value vmrss_kb "$work/window4.txt")
    per_board=$(awk -v a="$rss1" -v b="$rss4" 'BEGIN {printf "%.2f", (b - a) / 3 / 1024}')
    cpu_ratio=$(ratio "$cpu4" "$cpu1")
    echo "CPU: one board ${cpu1} %, four boards ${cpu4} % of one core, ratio ${cpu_ratio} x (goal <= 1.5 x: $(verdict "$cpu_ratio" 0 1.5))"
    echo "Memory: one board ${rss1} kB, four boards ${rss4} kB resident, ${per_board} MB per added board (goal <= 3 MB: $(verdict "$per_board" -1000 3))"
    for n in 1 4; do
        p99=$(value p99_ms "$work/ping$n.txt")
        max=$(value max_ms "$work/ping$n.txt")
        if [[ -z "$p99" ]]; then
            echo "Latency, $n board(s): no figure ($(cat "$work/ping$n.err")) (MISSED)"
        else
            echo "Latency, $n board(s): median $(value median_ms "$work/ping$n.txt") ms, p99 ${p99} ms, max ${max} ms over $(value pings "$work/ping$n.txt") pings (goal p99 <= 16 ms: $(verdict "$p99" 0 16), max <= 50 ms: $(verdict "$max" 0 50))"
        fi
    done
fi

if part headless; then
    echo "== Sixteen boards without a window, the interface on, all seven sensors every 10 ms paced (${seconds} s) =="
    dir="$work/headless"
    mkdir -p "$dir/config" "$dir/run" "$dir/data"
    chmod 700 "$dir/run"
    export XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/data"
    "$b/sim/pulsaverde-sim" --boards 16 --stream-all --period-ms 10 >"$dir/sim.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 1 200); do
        [[ -e "$dir/run/pulsaverde-ports/SIM16" ]] && break
        sleep 0.05
    done
    ports=()
    for i in $(seq 1 16); do ports+=(--port "rig$i=SIM$i"); done
    (cd "$dir" && exec "$b/src/programs/pulsaverde" --headless "${ports[@]}" --api --api-port 0) \
        >"$dir/app.log" 2>&1 &
    app=$!
    pids+=("$app")
    for _ in $(seq 1 200); do
        [[ $(grep -c "connected to" "$dir/app.log" 2>/dev/null || true) -ge 16 ]] && break
        sleep 0.05
    done
    connected=$(grep -c "connected to" "$dir/app.log" || true)
    sleep 3
    t0=$(ticks "$app")
    sleep "$seconds"
    t1=$(ticks "$app")
    cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", 100 * (b - a) / hz / s}')
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$app/status")
    echo "CPU: ${cpu} % of one core with ${connected} boards connected, ${rss} kB resident (goal <= 8 %: $(verdict "$cpu" 0 8))"
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    unset XDG_CONFIG_HOME XDG_RUNTIME_DIR XDG_DATA_HOME
fi

if part alloff; then
    echo "== All off across sixteen boards streaming every 10 ms =="
    "$b/bench/rack_alloff" 16 50
fi
