#!/usr/bin/env bash
# Every performance figure the project tracks, one row each, with its goal: runs each row's bench
# and prints the table. Figures are medians over several runs; the snapshot row's ratio is taken
# side by side in each round. The machine's load is printed with the table, since other work on
# it moves every figure.
#
#   bench/all.sh                  everything (about a quarter of an hour)
#   RUNS=3 bench/all.sh           fewer window and headless runs
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-5}
[ -x "$BUILD_DIR/src/shell/tallowmere" ] && [ -x "$BUILD_DIR/bench/snapshot_bench" ] &&
  [ -x "$BUILD_DIR/bench/mod_export_bench" ] || scripts/build linux-bench >&2

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
# The processors need not all run at one speed, nor one at the same speed all along: on the VM
# these figures come from, a plain loop takes twice as long on one vCPU as on the other for minutes
# at a time, and then on the other, with no steal time shown to the guest. A single-threaded bench
# measured whichever one the scheduler gave it, at whatever speed it had then. So each run of the
# mod's benches, which run on one thread, is put on the processor that runs the loop fastest just
# before it; the loop's times are printed with the table.
cpus=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
loop_seconds() {
  taskset -c "$1" python3 -c '
import time
best = None
for _ in range(2):
    t = time.perf_counter(); s = 0
    for i in range(1500000): s += i
    t = time.perf_counter() - t; best = t if best is None or t < best else best
print("%.3f" % best)'
}
pinned() {
  local cpu t fast="" fast_t=""
  for cpu in $cpus; do
    t=$(loop_seconds "$cpu")
    echo "$cpu $t" >>"$log/loops"
    if [ -z "$fast_t" ] || awk -v a="$t" -v b="$fast_t" 'BEGIN { exit !(a < b) }'; then
      fast=$cpu fast_t=$t
    fi
  done
  echo "$fast" >>"$log/pinned"
  taskset -c "$fast" "$@"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
highest() { sort -g | tail -1; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "snapshot path ..." >&2
ROUNDS=$((RUNS * 2 + 1)) bench/snapshot_vs_gzip.sh >"$log/snapshot"
snap_median=$(awk '/^ratio/ { print $6 }' "$log/snapshot")
snap_lowest=$(awk '/^ratio/ { print $8 }' "$log/snapshot")

# The mod's export is timed in three bursts, at the start, in the middle and at the end of the run,
# and the figure is the median of all their repetitions: a burst takes seconds, and a spell in
# which the machine is slower for a while (seen here without any load of ours) falls on one burst.
mod_burst() {
  pinned "$BUILD_DIR/bench/mod_export_bench" --benchmark_filter='^full_export/unchanged/pool$' \
    --benchmark_repetitions="$((RUNS * 2 + 1))" --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") == "iteration": print(b["real_time"])' >>"$log/mod"
}
: >"$log/mod"
echo "capture mod export (1 of 3) ..." >&2
mod_burst

echo "headless agent at rest ..." >&2
: >"$log/headless"
for ((i = 0; i < (RUNS + 1) / 2 + 1; i++)); do
  bench/headless_idle.sh 60 >"$log/headless.run"
  cpu=$(awk '/CPU time/ { print $6 }' "$log/headless.run")
  rss=$(awk '/peak RSS/ { print $5 }' "$log/headless.run" | tr -d '(')
  echo "$cpu $rss" >>"$log/headless"
done
idle_cpu=$(awk '{ print $1 }' "$log/headless" | median)
idle_rss=$(awk '{ print $2 / 1024 }' "$log/headless" | median)

echo "snapshot latency ..." >&2
SNAPSHOTS=$((RUNS * 3)) bench/snapshot_latency.sh 2>/dev/null >"$log/latency"
latency=$(awk '/^snapshot latency/ { print $6 }' "$log/latency")

echo "capture mod export (2 of 3) ..." >&2
mod_burst

echo "window ..." >&2
RUNS=$RUNS MEMORY_AFTER=60 bench/window_startup.sh >"$log/window"
pick() { awk -v k="$1" 'index($0, k) { print $(NF - 1) }' "$log/window"; }
w_shown=$(pick "window shown")
w_loaded=$(pick "settings and status in")
w_event=$(pick "first status event drawn")
w_pss=$(awk '/after [0-9]+ s live: PSS/ { for (i = 1; i <= NF; i++) if ($i == "PSS") print $(i + 1) }' "$log/window")
w_floor=$(awk '/^  floor,/ { for (i = 1; i <= NF; i++) if ($i == "PSS") print $(i + 1) }' "$log/window")
w_share=$(awk '/^  floor,/ { print $(NF - 1) }' "$log/window")

echo "capture mod export (3 of 3) ..." >&2
mod_burst
mod_ms=$(median <"$log/mod")

# Thirty seconds of live capture with the debugger's line hook on, frame by frame, after a warm-up
# of fifteen, for the realistic party and for one whose members each carry 400 more items, and for
# that one again with a member's hit points changing before every full export, so that each writes
# the document: the worst frame's time in the mod (the highest of the runs), and per full export
# its frames and their time in all (median). The frames are each run's most, as the median of the
# runs and, in brackets, the highest: the share of a frame is a span of time, so a run during which
# this machine slows down takes more frames for the same work (seen here: 22.8 ms an export in one
# run, 13.5 ms in another minutes later, the mod unchanged), and the median run is the mod's
# figure. The run's first export (in the warm-up) is reported apart: it is the first to touch the
# memory a document takes, which this machine charges some 10 microseconds a page. The last two
# rows run Lua's collector between the exports instead of inside them (what the mod's own code
# takes, without the collector's steps), and the mod without the debugger's hook, as it runs while
# the agent is not connected: all but a moment every three seconds.
echo "capture mod, 30 s of live capture ..." >&2
capture_run() {
  for ((i = 0; i < RUNS; i++)); do
    pinned "$BUILD_DIR/bench/mod_export_bench" --carried-items="$1" --capture-run=30 ${2:+"$2"}
  done >"$log/capture-$1${2-}"
}
capture_run 0
capture_run 400
capture_run 400 --changing
capture_run 400 --collect-between-exports
capture_run 400 --no-hook
capture_field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$log/capture-$1"; }
most_frames() { capture_field "$1" max_frames_per_export | median; }
capture_figures() {
  printf '%.2f ms / %s (%s) frames / %.1f ms' \
    "$(capture_field "$1" worst_frame_ms | highest)" "$(most_frames "$1")" \
    "$(capture_field "$1" max_frames_per_export | highest)" \
    "$(capture_field "$1" export_total_ms | median)"
}
first_figures() {
  printf '%.2f ms / %s (%s) frames / %.1f ms' \
    "$(capture_field "$1" first_export_worst_frame_ms | highest)" \
    "$(capture_field "$1" first_export_frames | median)" \
    "$(capture_field "$1" first_export_frames | highest)" \
    "$(capture_field "$1" first_export_total_ms | median)"
}
large_worst=$(capture_field 400 worst_frame_ms | highest)
large_frames=$(most_frames 400)

status() { awk -v v="$1" -v g="$2" -v dir="$3" 'BEGIN { ok = dir == "<=" ? v <= g : v >= g; print ok ? "met" : "MISSED" }'; }
echo
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
for cpu in $cpus; do
  echo "processor $cpu: a plain loop took $(awk -v c="$cpu" '$1 == c { print $2 }' "$log/loops" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%s to %s s (median %s)", v[1], v[NR], v[int((NR + 1) / 2)] }'), and ran" \
    "$(grep -cx "$cpu" "$log/pinned" || true) of the mod's $(wc -l <"$log/pinned") bench runs"
done
printf '%-58s | %-26s | %-12s | %s\n' "What" "Now" "Goal" ""
printf '%-58s | %-26s | %-12s | %s\n' "window shown / settings and status in / first status drawn" \
  "$(awk -v a="$w_shown" -v b="$w_loaded" -v c="$w_event" 'BEGIN { printf "%.2f / %.2f / %.2f s", a / 1000, b / 1000, c / 1000 }')" \
  "<= 1.0 s" "$(status "$w_event" 1000 "<=")"
# The window's goal is its own share over the floor, a bare web view with the same engine settings:
# that share should not grow. When the goal was set, the window held 195 MB over a floor of 168 MB;
# on the web engine of December 2026 (WebKitGTK 2.50.6) the window of then (f876e78) holds 200.3 MB
# over a floor of 166.6 MB: 33.7 MB, the share it keeps to.
printf '%-58s | %-26s | %-12s | %s\n' "window PSS after 60 s live, over a bare web view's" \
  "$w_pss - $w_floor = $w_share MB" "<= 33.7 MB" "$(status "$w_share" 33.7 "<=")"
printf '%-58s | %-26s | %-12s | %s\n' "headless agent, live, nothing changing: CPU / peak RSS" \
  "$(printf '%.3f %% / %.1f MB' "$idle_cpu" "$idle_rss")" "<= 0.1 % / 10 MB" \
  "$(status "$idle_cpu" 0.1 "<=") / $(status "$idle_rss" 10 "<=")"
printf '%-58s | %-26s | %-12s | %s\n' "new snapshot written -> received by the web app (median)" \
  "$(printf '%.3f s' "$latency")" "<= 0.6 s" "$(status "$latency" 0.6 "<=")"
printf '%-58s | %-26s | %-12s | %s\n' "capture mod full export, realistic party, unchanged" \
  "$(printf '%.3f ms' "$mod_ms")" "<= 1.0 ms" "$(status "$mod_ms" 1.0 "<=")"
printf '%-58s | %-26s | %-12s | %s\n' "capture 30 s, realistic party: worst frame / frames / cost" \
  "$(capture_figures 0)" "" ""
printf '%-58s | %-26s | %-12s | %s\n' "capture 30 s, 4 x 400 more items: worst frame / frames / cost" \
  "$(capture_figures 400)" "1.0 ms / 30" \
  "$(status "$large_worst" 1.0 "<=") / $(status "$large_frames" 30 "<=")"
printf '%-58s | %-26s | %-12s | %s\n' "  the same, every export writes" "$(capture_figures 400--changing)" "" ""
printf '%-58s | %-26s | %-12s | %s\n' "  the first export of a run (writes)" "$(first_figures 400)" "" ""
printf '%-58s | %-26s | %-12s | %s\n' "  unchanged, Lua's collector run between exports" \
  "$(capture_figures 400--collect-between-exports)" "" ""
printf '%-58s | %-26s | %-12s | %s\n' "  unchanged, no debugger client (the agent away)" \
  "$(capture_figures 400--no-hook)" "" ""
printf '%-58s | %-26s | %-12s | %s\n' "snapshot path vs gzip -6 | sha256sum (median, lowest)" \
  "$(printf '%.2fx, %.2fx' "$snap_median" "$snap_lowest")" ">= 2x each" \
  "$(status "$snap_lowest" 2 ">=")"
