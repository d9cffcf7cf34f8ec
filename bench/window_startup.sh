#!/usr/bin/env bash
# Start-up time and memory of the desktop window, observed from outside on a private X server
# (the program itself reads no options and logs nothing). Each run starts the window in a fresh
# sandbox whose Script Extender folder exists, and records, from the moment the program starts,
# what a player would see (bench/window_probe reads the window's pixels every 10 ms):
#   window  - the window "Tallowmere" is mapped on the screen;
#   drawn   - the page has drawn something besides its background colour;
#   page    - the page has laid itself out and set the window's height over the bridge;
#   loaded  - the window has its final height: the web fonts are in and the settings are in the
#             form;
#   event   - the first status from the program is drawn (the Script Extender check lit, which
#             only a status holding the folder can do);
# and how long the window was mostly white at a stretch (a flash before the page's first paint),
# and after MEMORY_AFTER seconds the PSS and RSS summed over the program and its web-engine
# processes (WebKitWebProcess, WebKitNetworkProcess). Figures are medians over the runs.
#
#   RUNS=3 MEMORY_AFTER=60 bench/window_startup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
MEMORY_AFTER=${MEMORY_AFTER:-60}
APP="$BUILD_DIR/src/shell/tallowmere"
PROBE="$BUILD_DIR/bench/window_probe"
[ -x "$APP" ] && [ -x "$PROBE" ] || scripts/build linux-bench >&2
command -v Xvfb >/dev/null || { echo "missing Xvfb: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
pids+=("$xvfb")
read -r -t 20 display_number <"$work/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display_number"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The program and every process it started, by walking the parent links. The files are read
# through cat, which skips a process that ends meanwhile (awk would stop at it and print nothing).
process_tree() {
  local root=$1
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$root" '
    { n = split($0, f, ") "); split(f[n], g, " "); parent[$1] = g[2] }
    END { tree[root] = 1; changed = 1
          while (changed) { changed = 0; for (p in parent) if (!(p in tree) && (parent[p] in tree)) { tree[p] = 1; changed = 1 } }
          for (p in tree) print p }'
}

memory_kb() {  # PID FIELD: FIELD (Pss or Rss) summed over the tree, in kB
  local total=0 pid value
  for pid in $(process_tree "$1"); do
    value=$(awk -v f="$2:" '$1 == f {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/results"
for ((run = 1; run <= RUNS; run++)); do
  sandbox="$work/run$run"
  mkdir -p "$sandbox/config" "$sandbox/data/Larian Studios/Baldur's Gate 3/Script Extender" \
    "$sandbox/tmp" "$sandbox/home"
  start=$(now_ms)
  "$PROBE" Tallowmere "$start" 30000 >"$sandbox/probe" &
  probe=$!
  pids+=("$probe")
  XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data" TMPDIR="$sandbox/tmp" \
    HOME="$sandbox/home" "$APP" >"$sandbox/app.log" 2>&1 &
  app=$!
  pids+=("$app")

  if ! wait "$probe"; then
    alive=no
    kill -0 "$app" 2>/dev/null && alive=yes
    kill -0 "$xvfb" 2>/dev/null || echo "the X server has ended: $(cat "$work/xvfb.log")" >&2
    echo "run $run: the window did not show a status in 30 s (program running: $alive):" \
      "$(tr '\n' ' ' <"$sandbox/probe") $(cat "$sandbox/app.log")" >&2
    exit 1
  fi
  # Every height after the first layout moves "loaded" on; the last one is the settings.
  read -r t_window t_drawn t_page t_loaded t_event height t_light < <(awk '
    $1 == "shown" { shown = $2 } $1 == "drawn" { drawn = $2 } $1 == "lit" { lit = $2 }
    $1 == "light" { light = $2 }
    $1 == "height" { height = $3; if ($3 != 547) { if (page == "") page = $2; loaded = $2 } }
    function v(x) { return x == "" ? "-" : x }
    END { print v(shown), v(drawn), v(page), v(loaded), v(lit), v(height), v(light) }' "$sandbox/probe")

  pss=0 rss=0 processes=""
  if ((MEMORY_AFTER > 0)); then
    left=$((MEMORY_AFTER * 1000 - ($(now_ms) - start)))
    ((left <= 0)) || sleep "$((left / 1000)).$(printf '%03d' $((left % 1000)))"
    if ! kill -0 "$app" 2>/dev/null; then
      status=0
      wait "$app" || status=$?
      echo "run $run: the program ended by itself (status $status): $(cat "$sandbox/app.log")" >&2
      kill -0 "$xvfb" 2>/dev/null || echo "the X server has ended: $(cat "$work/xvfb.log")" >&2
      exit 1
    fi
    rss=$(memory_kb "$app" Rss)
    pss=$(memory_kb "$app" Pss)
    processes=$(for p in $(process_tree "$app"); do cat "/proc/$p/comm" 2>/dev/null; done | sort | uniq -c |
      awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  echo "run $run: window ${t_window} ms, drawn ${t_drawn} ms, page ${t_page} ms, loaded ${t_loaded} ms," \
    "first event ${t_event} ms, height ${height}, white for ${t_light} ms;" \
    "after ${MEMORY_AFTER} s PSS $((pss / 1024)) MB, RSS $((rss / 1024)) MB ($processes)"
  echo "$t_window $t_page $t_loaded $t_event $pss $rss $t_drawn $t_light" >>"$work/results"
done

col() { awk -v c="$1" '{print $c}' "$work/results" | median; }
echo "medians over $RUNS runs:"
echo "  window shown              $(col 1) ms"
echo "  page drawn                $(col 7) ms"
echo "  page laid out             $(col 2) ms"
echo "  settings and status in    $(col 3) ms"
echo "  first status event drawn  $(col 4) ms"
echo "  longest white stretch     $(col 8) ms"
if ((MEMORY_AFTER > 0)); then
  awk -v p="$(col 5)" -v r="$(col 6)" -v s="$MEMORY_AFTER" \
    'BEGIN { printf "  after %d s: PSS %.1f MB, RSS %.1f MB (program and web-engine processes)\n", s, p / 1024, r / 1024 }'
fi
