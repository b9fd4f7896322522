#!/usr/bin/env bash
# Whole-program figures, each printed with its goal and met/MISSED. Builds the
# release preset, then under one Xvfb display (xcb platform for every program):
#   CPU      the program streaming all seven sensors every 10 ms from the
#            simulated board (paced at the line speed), Graph page shown, logging
#            every second, 60 s; median of CPU_RUNS runs. Beside it the bare
#            reader of a 10 ms stream (wake_floor) and a minimal Qt window with
#            two idle 100 ms timers.   Goal <= 1.5 % of one core and <= wake_floor.
#   start-up exec to window mapped, no board, median of 5 rounds of 5.
#                                                                Goal <= 1.5 x.
#   memory   peak (VmHWM) of the CPU runs.                      Goal <= 1.3 x.
#   latency  the GUI thread's answer to the window manager's ping (gui_ping, 50
#            a second) from outside the real program, while the board streams
#            every 100 ms, every 10 ms, floods text without line ends at the
#            line speed, leaves an acknowledged command unanswered (the script
#            picks Liquid Flow in slot 1 with X input; the board ignores DFON),
#            or is silent when the port is picked.
#                                          Goal p99 <= 16 ms and max <= 50 ms.
#   flood    resident memory of the real program while a board floods 200 kB/s
#            without line ends: the start-up "not responding" box up (the
#            remembered port floods from the start), connected, and a box up
#            while connected (an unanswered DFON). Growth after the first 10 s.
#                                           Goal growth < 1 MB over 60 s.
#   protocol quiet poll, unanswered command, silent Connect, as ratios to
#            10 / 200 / 200 ms.                                  Goal 0.85..1.15.
# BUILD_DIR picks an existing build instead (no build step). FIGURES_QUICK=1
# runs every part shortened (about four minutes; the figures are rougher). CPU_SECONDS,
# CPU_RUNS, LATENCY_SECONDS, FLOOD_SECONDS override the lengths one by one;
# FIGURES_ONLY="cpu startup latency flood protocol" picks parts.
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
quick=${FIGURES_QUICK:-0}
if [[ "$quick" == 1 ]]; then
    seconds=${CPU_SECONDS:-15}
    runs=${CPU_RUNS:-1}
    start_rounds=1
    lat_seconds=${LATENCY_SECONDS:-8}
    flood_seconds=${FLOOD_SECONDS:-15}
    flood_warm=5
else
    seconds=${CPU_SECONDS:-60}
    runs=${CPU_RUNS:-3}
    start_rounds=5
    lat_seconds=${LATENCY_SECONDS:-30}
    flood_seconds=${FLOOD_SECONDS:-60}
    flood_warm=10
fi
only=${FIGURES_ONLY:-cpu startup latency flood protocol}
part() { [[ " $only " == *" $1 "* ]]; }
export QT_QPA_PLATFORM=xcb
title=${PV_WINDOW_TITLE:-Pulsaverde App 2.1.0 - Tervane Fluidik GmbH}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [[ -n "${FIGURES_KEEP:-}" ]]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
[[ "$quick" == 1 ]] && echo "(quick mode: every part shortened, figures rougher)"

# shellcheck source=scripts/figures-lib.sh
source scripts/figures-lib.sh  # from the checkout, where the script went

if part cpu; then
echo "== CPU and memory (${runs} runs of ${seconds} s each, program, baseline and floor in turn, stream period 10 ms) =="
for i in $(seq 1 "$runs"); do
    "$b/bench/whole/whole_driver" --seconds "$seconds" --period-ms 10 >"$work/app$i.txt" 2>/dev/null
    "$b/bench/whole/baseline_app" --seconds "$seconds" >"$work/base$i.txt" 2>/dev/null
    "$b/bench/whole/wake_floor" --seconds "$seconds" --period-ms 10 >"$work/floor$i.txt" 2>/dev/null
done
all() { for i in $(seq 1 "$runs"); do value "$1" "$work/$2$i.txt"; done; }
app_cpu=$(all cpu_percent app | median)
base_cpu=$(all cpu_percent base | median)
floor_cpu=$(all cpu_percent floor | median)
echo "program:  $(value log_rows "$work/app1.txt") log rows, slots: $(grep slot_texts "$work/app1.txt" | cut -d' ' -f2-)"
echo "program runs:  $(all cpu_percent app | tr '\n' ' ')(% of one core)"
echo "baseline runs: $(all cpu_percent base | tr '\n' ' ')(% of one core: a Qt window with two idle timers)"
echo "floor runs:    $(all cpu_percent floor | tr '\n' ' ')(% of one core: a bare reader of the same 10 ms stream, no Qt)"
echo "CPU: program ${app_cpu} % of one core (goal <= 1.5 %: $(verdict "${app_cpu:-99}" 0 1.5))"
echo "CPU: program ${app_cpu} % against the bare reader's ${floor_cpu} % (goal <= floor: $(verdict "${app_cpu:-99}" 0 "${floor_cpu:-0}"))"
echo "CPU: baseline ${base_cpu} %, program/baseline $(ratio "$app_cpu" "$base_cpu") x"
app_hwm=$(all vmhwm_kb app | median)
base_hwm=$(all vmhwm_kb base | median)
mem_ratio=$(ratio "$app_hwm" "$base_hwm")
echo "Peak memory: program ${app_hwm} kB, baseline ${base_hwm} kB, ratio ${mem_ratio} x (goal <= 1.3 x: $(verdict "$mem_ratio" 0 1.3))"
fi

if part startup; then
echo "== Start-up to window shown, no board (median of ${start_rounds} rounds of 5, program and baseline in turn) =="
# An empty settings folder and ports folder: nothing remembered, nothing to find.
mkdir -p "$work/config" "$work/runtime" "$work/cwd"
chmod 700 "$work/runtime"
for i in $(seq 1 "$start_rounds"); do
    (cd "$work/cwd" && XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
        "$b/bench/whole/startup_timer" 5 "$b/src/programs/pulsaverde") >"$work/start_app$i.txt" 2>/dev/null
    "$b/bench/whole/startup_timer" 5 "$b/bench/whole/baseline_app" >"$work/start_base$i.txt" 2>/dev/null
done
rounds() { for i in $(seq 1 "$start_rounds"); do value startup_median_ms "$work/$1$i.txt"; done; }
app_ms=$(rounds start_app | median)
base_ms=$(rounds start_base | median)
# Each round's ratio compares the two under the same load; their median is the figure.
round_ratios=$(paste <(rounds start_app) <(rounds start_base) | awk '{printf "%.2f\n", $1 / $2}')
start_ratio=$(echo "$round_ratios" | median)
echo "program rounds:  $(rounds start_app | tr '\n' ' ')(ms)"
echo "baseline rounds: $(rounds start_base | tr '\n' ' ')(ms)"
echo "round ratios:    $(echo "$round_ratios" | tr '\n' ' ')"
echo "Start-up: program ${app_ms} ms, baseline ${base_ms} ms (medians), ratio ${start_ratio} x, median of the rounds (goal <= 1.5 x: $(verdict "$start_ratio" 0 1.5))"
fi

# --- The real program from outside: its own settings, ports and working folder.

# start_world NAME REMEMBERED_PORT SIM_OPTIONS...: starts the board, waits for its
# link, then starts the program; sets run_dir, sim_pid, app_pid and t_sim (the
# board's start, in seconds of the epoch).
start_world() {
    local name=$1 port=$2
    shift 2
    run_dir="$work/$name"
    mkdir -p "$run_dir/config/Qeto" "$run_dir/run"
    chmod 700 "$run_dir/run"
    if [[ -n "$port" ]]; then
        printf '[General]\nComport=%s\n' "$port" >"$run_dir/config/Qeto/Pulsaverde.conf"
    fi
    t_sim=$(date +%s.%N)
    XDG_RUNTIME_DIR="$run_dir/run" "$b/sim/pulsaverde-sim" --record "$run_dir/commands.txt" "$@" \
        >"$run_dir/sim.log" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    for _ in $(seq 1 100); do
        [[ -e "$run_dir/run/pulsaverde-ports/SIM1" ]] && break
        sleep 0.05
    done
    (cd "$run_dir" && XDG_CONFIG_HOME="$run_dir/config" XDG_RUNTIME_DIR="$run_dir/run" \
        exec "$b/src/programs/pulsaverde") >"$run_dir/app.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
}
stop_world() {
    kill "$app_pid" "$sim_pid" 2>/dev/null || true
    wait "$app_pid" "$sim_pid" 2>/dev/null || true
}
# Seconds since the board started.
since_sim() { awk -v t0="$t_sim" -v t="$(date +%s.%N)" 'BEGIN {printf "%.1f", t - t0}'; }
wait_until_sim() {
    local left
    left=$(awk -v t0="$t_sim" -v t="$(date +%s.%N)" -v at="$1" 'BEGIN {d = t0 + at - t; print (d > 0 ? d : 0)}')
    sleep "$left"
}
# The main window, moved onto the screen (no window manager places it); sets wid,
# WIDTH and HEIGHT. Dialog units to pixels: the window is 295 x 430 units.
find_window() {
    wid=$(timeout 60 xdotool search --sync --onlyvisible --name "$title" | head -n 1)
    [[ -n "$wid" ]] || { echo "the program's window did not appear" >&2; return 1; }
    xdotool windowmove "$wid" 0 0
    sleep 0.3
    eval "$(xdotool getwindowgeometry --shell "$wid")"
}
click_du() { xdotool mousemove --window "$wid" $(($1 * WIDTH / 295)) $(($2 * HEIGHT / 430)) click 1; }
count_cmd() { grep -cx -- "$1" "$run_dir/commands.txt" 2>/dev/null || true; }

# Picks Liquid Flow in sensor slot 1 (the board leaves DFON unanswered), then
# closes the box that follows; again and again.
unanswered_loop() {
    while :; do
        click_du 196 27
        sleep 0.4
        xdotool key Down Return
        sleep 3
        xdotool key Return
        sleep 0.6
    done
}
# Picks SIM1 (a silent board) in the port list, then closes the box; again and again.
silent_connect_loop() {
    while :; do
        click_du 32 20
        sleep 0.4
        xdotool key End Return  # the boards come after the hardware ports: SIM1 is last
        sleep 1.5
        xdotool key Return
        sleep 0.6
    done
}

if part latency; then
echo "== GUI latency: the window manager's ping from outside, 50 a second, ${lat_seconds} s per case =="
lat_case() {  # LABEL NAME PORT WARMUP_S ACTION SIM_OPTIONS...
    local label=$1 name=$2 port=$3 warm=$4 action=$5
    shift 5
    start_world "$name" "$port" "$@"
    if ! find_window; then
        echo "${label}: no window (MISSED)"
        stop_world
        return
    fi
    wait_until_sim "$warm"
    local action_pid=""
    if [[ "$action" != none ]]; then
        "$action" &
        action_pid=$!
    fi
    "$b/bench/whole/gui_ping" --title "$title" --seconds "$lat_seconds" --raw "$run_dir/ping.txt" \
        >"$run_dir/lat.txt" 2>"$run_dir/lat.err" || true
    if [[ -n "$action_pid" ]]; then
        kill "$action_pid" 2>/dev/null || true
        wait "$action_pid" 2>/dev/null || true
    fi
    local p50 p99 max
    p50=$(value median_ms "$run_dir/lat.txt")
    p99=$(value p99_ms "$run_dir/lat.txt")
    max=$(value max_ms "$run_dir/lat.txt")
    local extra=""
    case "$action" in
        unanswered_loop) extra=", DFON sent $(count_cmd DFON) times" ;;
        silent_connect_loop) extra=", Connect tried $(count_cmd V) times" ;;
    esac
    if [[ -z "$p99" ]]; then
        echo "${label}: no figure ($(cat "$run_dir/lat.err")) (MISSED)"
    else
        echo "${label}: median ${p50} ms, p99 ${p99} ms, max ${max} ms over $(value pings "$run_dir/lat.txt") pings${extra}" \
            "(goal p99 <= 16 ms: $(verdict "$p99" 0 16), max <= 50 ms: $(verdict "$max" 0 50))"
    fi
    stop_world
}
lat_case "streams all seven every 100 ms" lat100 SIM1 4 none --stream-all --period-ms 100
lat_case "streams all seven every 10 ms, paced" lat10 SIM1 4 none --stream-all --period-ms 10
lat_case "text without line ends at the line speed" latflood SIM1 7 none --flood-after-ms 6000
lat_case "acknowledged command unanswered" latunans SIM1 4 unanswered_loop \
    --stream-all --period-ms 100 --no-answer DFON
lat_case "silent at Connect" latsilent "" 3 silent_connect_loop --silent
fi

if part flood; then
echo "== Resident memory while the board floods 200 kB/s without line ends (${flood_warm} s, then ${flood_seconds} s) =="
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
flood_case() {  # LABEL NAME FLOOD_STARTS_S ACTION SIM_OPTIONS...
    local label=$1 name=$2 flood_at=$3 action=$4
    shift 4
    start_world "$name" SIM1 "$@"
    if [[ "$action" == box ]]; then
        # Once connected, Liquid Flow in slot 1: the board ignores DFON, the box stays up.
        if ! find_window; then
            echo "${label}: no window (MISSED)"
            stop_world
            return
        fi
        wait_until_sim 3
        click_du 196 27
        sleep 0.4
        xdotool key Down Return
    fi
    wait_until_sim $((flood_at + flood_warm))
    local first last max now
    first=$(rss_kb "$app_pid")
    max=$first
    for _ in $(seq 1 "$flood_seconds"); do
        sleep 1
        now=$(rss_kb "$app_pid")
        ((now > max)) && max=$now
    done
    last=$(rss_kb "$app_pid")
    local alive=yes
    kill -0 "$app_pid" 2>/dev/null || alive="no (the program ended)"
    local growth=$((max - first))
    # A shorter run is held to the same growth per minute.
    local per_minute=$((growth * 60 / flood_seconds))
    echo "${label}: ${first} kB after ${flood_warm} s, ${last} kB at the end, peak growth ${growth} kB over ${flood_seconds} s (${per_minute} kB per 60 s); program alive: ${alive}" \
        "(goal < 1024 kB over 60 s: $(verdict "$per_minute" -1e12 1023))"
    stop_world
}
flood_case "start-up box up (the remembered board floods before identifying)" memboot 0 none \
    --flood --flood-rate 200000
flood_case "connected" memconn 6 none --flood-after-ms 6000 --flood-rate 200000
flood_case "box up while connected (DFON unanswered)" membox 6 box \
    --flood-after-ms 6000 --flood-rate 200000 --no-answer DFON
fi

if part protocol; then
echo "== Protocol timing (ratio to the documented duration, median of 5 repetitions) =="
"$b/bench/whole/bench_protocol" --benchmark_format=csv >"$work/proto.csv" 2>/dev/null || true
for row in "BM_UnansweredStreamOn:unanswered acknowledged command, 200 ms" \
    "BM_ConnectSilent:Connect to a silent port, 200 ms"; do
    name=${row%%:*}
    label=${row#*:}
    # The csv header names the columns; ratio is the user counter.
    r=$(awk -F, -v n="${name}" '
        { gsub(/"/, "") }
        $1 == "name" { for (i = 1; i <= NF; i++) col[$i] = i; next }
        $1 ~ ("^" n "/.*_median$") { printf "%.3f", $col["ratio"] }' "$work/proto.csv")
    echo "${label}: ratio ${r:-?} (goal 0.85..1.15: $(verdict "${r:-0}" 0.85 1.15))"
done
fi
