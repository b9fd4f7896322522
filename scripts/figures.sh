#!/usr/bin/env bash
# Whole-program figures, each printed with its goal. Builds the release preset,
# then under one Xvfb display (xcb platform for every program):
#   CPU      the program streaming all seven sensors from the simulated board,
#            Graph page shown, logging every second, 60 s; against a minimal Qt
#            window with two idle 100 ms timers; median of CPU_RUNS runs. Beside
#            them the floor: a bare reader of the same stream (wake_floor).
#            Goal <= 3 % of a core, <= 2 x.
#   start-up exec to window mapped, no board, median of 5 rounds of 5.
#                                                                Goal <= 1.5 x.
#   memory   peak (VmHWM) of the CPU runs.                      Goal <= 1.3 x.
#   protocol quiet poll, unanswered command, silent Connect, as ratios to
#            10 / 200 / 200 ms.                                  Goal 0.85..1.15.
# BUILD_DIR picks an existing build instead (no build step). CPU_SECONDS
# shortens the CPU runs for a quick look; CPU_RUNS sets their number (3).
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

b=$BUILD_DIR
seconds=${CPU_SECONDS:-60}
export QT_QPA_PLATFORM=xcb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

value() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "inf"}'; }
verdict() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN {print (v >= lo && v <= hi) ? "met" : "MISSED"}'; }

runs=${CPU_RUNS:-3}
echo "== CPU and memory (${runs} runs of ${seconds} s each, program and baseline in turn, stream period 10 ms) =="
# CPU time on this virtual machine varies by a factor of two or more between
# identical runs; the median of a few runs, with the range, tells more than one.
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for i in $(seq 1 "$runs"); do
    "$b/bench/whole/whole_driver" --seconds "$seconds" --period-ms 10 >"$work/app$i.txt" 2>/dev/null
    "$b/bench/whole/baseline_app" --seconds "$seconds" >"$work/base$i.txt" 2>/dev/null
    "$b/bench/whole/wake_floor" --seconds "$seconds" --period-ms 10 >"$work/floor$i.txt" 2>/dev/null
done
all() { for i in $(seq 1 "$runs"); do value "$1" "$work/$2$i.txt"; done; }
app_cpu=$(all cpu_percent app | median)
base_cpu=$(all cpu_percent base | median)
cpu_ratio=$(ratio "$app_cpu" "$base_cpu")
echo "program:  $(value log_rows "$work/app1.txt") log rows, slots: $(grep slot_texts "$work/app1.txt" | cut -d' ' -f2-)"
echo "program runs:  $(all cpu_percent app | tr '\n' ' ')(% of one core)"
echo "baseline runs: $(all cpu_percent base | tr '\n' ' ')(% of one core)"
floor_cpu=$(all cpu_percent floor | median)
echo "floor runs:    $(all cpu_percent floor | tr '\n' ' ')(% of one core: a bare reader of the same 10 ms stream, no Qt)"
echo "CPU: program ${app_cpu} % of one core (goal <= 3 %: $(verdict "$app_cpu" 0 3)), baseline ${base_cpu} %"
echo "CPU: ratio ${cpu_ratio} x (goal <= 2 x: $(verdict "$cpu_ratio" 0 2)); the bare reader alone is $(ratio "$floor_cpu" "$base_cpu") x"
app_hwm=$(all vmhwm_kb app | median)
base_hwm=$(all vmhwm_kb base | median)
mem_ratio=$(ratio "$app_hwm" "$base_hwm")
echo "Peak memory: program ${app_hwm} kB, baseline ${base_hwm} kB, ratio ${mem_ratio} x (goal <= 1.3 x: $(verdict "$mem_ratio" 0 1.3))"

echo "== Start-up to window shown, no board (median of 5 rounds of 5, program and baseline in turn) =="
# An empty settings folder and ports folder: nothing remembered, nothing to find.
mkdir -p "$work/config" "$work/runtime" "$work/cwd"
chmod 700 "$work/runtime"
for i in 1 2 3 4 5; do
    (cd "$work/cwd" && XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
        "$OLDPWD/$b/bench/whole/startup_timer" 5 "$OLDPWD/$b/src/app/pulsaverde") >"$work/start_app$i.txt" 2>/dev/null
    "$b/bench/whole/startup_timer" 5 "$b/bench/whole/baseline_app" >"$work/start_base$i.txt" 2>/dev/null
done
rounds() { for i in 1 2 3 4 5; do value startup_median_ms "$work/$1$i.txt"; done; }
app_ms=$(rounds start_app | median)
base_ms=$(rounds start_base | median)
# Each round's ratio compares the two under the same load; their median is the figure.
round_ratios=$(paste <(rounds start_app) <(rounds start_base) | awk '{printf "%.2f\n", $1 / $2}')
start_ratio=$(echo "$round_ratios" | median)
echo "program rounds:  $(rounds start_app | tr '\n' ' ')(ms)"
echo "baseline rounds: $(rounds start_base | tr '\n' ' ')(ms)"
echo "round ratios:    $(echo "$round_ratios" | tr '\n' ' ')"
echo "Start-up: program ${app_ms} ms, baseline ${base_ms} ms (medians), ratio ${start_ratio} x, median of the rounds (goal <= 1.5 x: $(verdict "$start_ratio" 0 1.5))"

echo "== Protocol timing (ratio to the documented duration, median of 5 repetitions) =="
"$b/bench/whole/bench_protocol" --benchmark_format=csv >"$work/proto.csv" 2>/dev/null
for row in "BM_QuietPoll:quiet poll, 10 ms" "BM_UnansweredStreamOn:unanswered acknowledged command, 200 ms" \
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
