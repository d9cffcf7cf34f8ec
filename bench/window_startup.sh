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
# and how long the window was mostly white at a stretch (a flash before the page's first paint).
# Then, when MEMORY_AFTER is set, it clicks "Start session" (a web-app stand-in takes the uploads)
# and, after MEMORY_AFTER seconds of the live session, sums the PSS and RSS of the program and its
# web-engine processes (WebKitWebProcess, WebKitNetworkProcess). It then runs the floor under that
# figure as often (FLOOR_RUNS, 3 unless set): bench/window_floor, a bare web view with the window's
# own engine settings, for as long, summed the same way; the window's own share is the difference.
# Figures are medians over the runs.
#
#   RUNS=3 MEMORY_AFTER=60 bench/window_startup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
MEMORY_AFTER=${MEMORY_AFTER:-60}
FLOOR_RUNS=${FLOOR_RUNS:-3}
APP="$BUILD_DIR/src/shell/tallowmere"
PROBE="$BUILD_DIR/bench/window_probe"
FLOOR="$BUILD_DIR/bench/window_floor"
SERVER="$BUILD_DIR/tools/ingest-server/ingest-server"
[ -x "$APP" ] && [ -x "$PROBE" ] && [ -x "$SERVER" ] && [ -x "$FLOOR" ] || scripts/build linux-bench >&2
for tool in Xvfb xwininfo xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
BUTTON_VIOLET='#7867d4'  # the Start button as drawn over the card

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

"$SERVER" --port 0 --sync-code bench --store "$work/web" >"$work/web.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do grep -q '^listening on ' "$work/web.log" && break; sleep 0.1; done
api_base=$(sed -n 's/^listening on //p' "$work/web.log")
[ -n "$api_base" ] || { echo "the web-app stand-in did not start: $(cat "$work/web.log")" >&2; exit 1; }

# Clicks the middle of the window's violet Start button, found in a screenshot.
click_start() {
  local info x y w h box bw bh bx by
  info=$(xwininfo -name Tallowmere)
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  box=$(import -window root -crop "${w}x${h}+${x}+${y}" +repage png:- 2>/dev/null |
    convert png:- -alpha off -fuzz 7% -fill '#ff00ff' -opaque "$BUTTON_VIOLET" \
      -fuzz 0 -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' \
      -define connected-components:verbose=true -connected-components 8 null: |
    awk '/srgb\(255,255,255\)/ {print $2; exit}')
  [ -n "$box" ] || return 1
  IFS='x+' read -r bw bh bx by <<<"$box"
  xdotool mousemove --sync $((x + bx + bw / 2)) $((y + by + bh / 2)) click 1
}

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
  se="$sandbox/data/Larian Studios/Baldur's Gate 3/Script Extender"
  mkdir -p "$sandbox/config/tallowmere" "$se" "$sandbox/tmp" "$sandbox/home"
  echo '{"schema":2,"party":[]}' >"$se/divod-avuvuviv.json"
  printf '{\n  "apiBase": "%s",\n  "syncCode": "bench",\n  "seDirOverride": "",\n  "syncPreset": "normal"\n}' \
    "$api_base" >"$sandbox/config/tallowmere/config.json"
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
    for ((i = 0; i < 20; i++)); do click_start && break; sleep 0.5; done
    for ((i = 0; i < 100; i++)); do [ -e "$se/live-sync.flag" ] && break; sleep 0.1; done
    [ -e "$se/live-sync.flag" ] || { echo "run $run: the session did not start: $(cat "$sandbox/app.log")" >&2; exit 1; }
    sleep "$MEMORY_AFTER"
    [ -e "$se/live-sync.flag" ] || { echo "run $run: the session ended by itself: $(cat "$sandbox/app.log")" >&2; exit 1; }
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
    "after ${MEMORY_AFTER} s live PSS $((pss / 1024)) MB, RSS $((rss / 1024)) MB ($processes)"
  echo "$t_window $t_page $t_loaded $t_event $pss $rss $t_drawn $t_light" >>"$work/results"
done

# The floor, on the same X server for as long.
: >"$work/floor"
if ((MEMORY_AFTER > 0)); then
  for ((run = 1; run <= FLOOR_RUNS; run++)); do
    sandbox="$work/floor$run"
    mkdir -p "$sandbox/config" "$sandbox/data" "$sandbox/tmp" "$sandbox/home"
    XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data" TMPDIR="$sandbox/tmp" \
      HOME="$sandbox/home" "$FLOOR" >"$sandbox/floor.log" 2>&1 &
    floor=$!
    pids+=("$floor")
    sleep "$MEMORY_AFTER"
    if ! kill -0 "$floor" 2>/dev/null; then
      echo "the floor window ended by itself: $(cat "$sandbox/floor.log")" >&2
      exit 1
    fi
    memory_kb "$floor" Pss >>"$work/floor"
    kill "$floor" 2>/dev/null || true
    wait "$floor" 2>/dev/null || true
  done
fi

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
    'BEGIN { printf "  after %d s live: PSS %.1f MB, RSS %.1f MB (program and web-engine processes)\n", s, p / 1024, r / 1024 }'
  awk -v p="$(col 5)" -v f="$(median <"$work/floor")" -v s="$MEMORY_AFTER" -v n="$FLOOR_RUNS" \
    'BEGIN { printf "  floor, a bare web view with the same engine settings, after %d s (%d runs): PSS %.1f MB; the window'"'"'s own share %.1f MB\n", s, n, f / 1024, (p - f) / 1024 }'
fi
