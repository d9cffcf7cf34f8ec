#!/usr/bin/env bash
# The snapshot path (read, SHA-256, gzip level 6, in one process) against the shell pipeline
# `gzip -6 -c FILE | sha256sum` on the same 5 MB document. Rounds alternate between the two so
# that load from other work on the machine falls on both. In each round each side runs BEST_OF
# times and its fastest run counts: other work can only make a run slower, so the fastest is the
# one it disturbed least, on both sides alike. Each side's figure is the median of the rounds in
# MB/s (10^6 bytes of raw document per wall-clock second; the pipeline's two processes may run on
# two cores at once, and so may the snapshot path's digest and compression); the ratio is taken in
# each round, and its median and its lowest round are printed.
#
#   ROUNDS=9 BEST_OF=5 bench/snapshot_vs_gzip.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-9}
BEST_OF=${BEST_OF:-5}  # timed runs of each side per round, of which the fastest counts
BENCH="$BUILD_DIR/bench/snapshot_bench"
[ -x "$BENCH" ] || scripts/build linux-bench >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
doc="$work/divod-avuvuviv.json"
"$BENCH" --document="$doc" --benchmark_filter='^$' >/dev/null 2>&1 || true
[ -s "$doc" ] || { echo "the benchmark did not write $doc" >&2; exit 1; }
size=$(stat -c %s "$doc")

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/ours"
: >"$work/pipe"
for ((round = 1; round <= ROUNDS; round++)); do
  "$BENCH" --document="$doc" --benchmark_filter='^BM_SnapshotPath/real_time$' --benchmark_min_time=0.3 \
    --benchmark_repetitions="$BEST_OF" --benchmark_format=json 2>/dev/null |
    awk -F': ' -v s="$size" '/"run_type": "iteration"/ { it = 1 } /"run_type": "aggregate"/ { it = 0 }
      it && /"real_time"/ { gsub(/[ ,]/, "", $2); t = $2 + 0; if (best == "" || t < best) best = t }
      END { if (best == "") exit 1; print s / (best / 1e3) / 1e6 }' >>"$work/ours"
  best=""
  for ((i = 0; i < BEST_OF; i++)); do
    start=${EPOCHREALTIME/./}
    gzip -6 -c "$doc" | sha256sum >/dev/null
    ns=$(((${EPOCHREALTIME/./} - start) * 1000))
    if [ -z "$best" ] || ((ns < best)); then best=$ns; fi
  done
  awk -v s="$size" -v ns="$best" 'BEGIN { print s / (ns / 1e9) / 1e6 }' >>"$work/pipe"
done

ours=$(median <"$work/ours")
pipe=$(median <"$work/pipe")
# Each round's own ratio, so that the lowest one shows the worst round.
paste "$work/ours" "$work/pipe" | awk '{ print $1 / $2 }' >"$work/ratios"
printf 'document: %d bytes, %d rounds\n' "$size" "$ROUNDS"
printf 'snapshot path (read + SHA-256 + gzip -6): %8.1f MB/s (median)\n' "$ours"
printf 'gzip -6 -c FILE | sha256sum:              %8.1f MB/s (median)\n' "$pipe"
printf 'ratio (snapshot path / pipeline):         %8.2f (median), %.2f (lowest round)\n' \
  "$(median <"$work/ratios")" "$(sort -g "$work/ratios" | head -1)"
