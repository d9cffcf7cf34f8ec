#!/usr/bin/env bash
# Starts the real window on a private X server and drives it like a user:
#   - the window is titled "Tallowmere", 440 px wide, and the page has set its height;
#   - the page is drawn (dark background, violet button) and shows the program's status (the
#     Script Extender and snapshot checks lit, which only a status from the program can do);
#   - a click on "Start session" runs the command (the flag file appears, the web-app stand-in
#     gets "start" and the snapshot) and the page re-renders (the End button appears);
#   - closing the window removes the flag and ends the process at once, with status 0.
# Usage: window_test.sh TALLOWMERE CLOSE_WINDOW INGEST_SERVER [SCREENSHOT.png]
set -euo pipefail

APP=$1 CLOSE_WINDOW=$2 INGEST_SERVER=$3 SCREENSHOT=${4:-}
SYNC_CODE=tlw_window_test
BUTTON_VIOLET='#7867d4'  # the primary button as drawn over the card
DANGER_RED='#9e3545'     # the End button as drawn over the card
LIT_GREEN='#48c76d'      # a lit check dot

for tool in Xvfb xwininfo xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done

source "$(dirname "$0")/x_session.sh"
x_sandbox window

fail() {
  echo "FAIL: $*" >&2
  [ -s "$SANDBOX/app.log" ] && { echo "--- program output:" >&2; cat "$SANDBOX/app.log" >&2; }
  [ -f "$SANDBOX/shot.png" ] && cp "$SANDBOX/shot.png" "$OUTER_TMP/tallowmere-window-failure.png" &&
    echo "last screenshot: $OUTER_TMP/tallowmere-window-failure.png" >&2
  exit 1
}

start_xvfb 1280x900x24

export XDG_CONFIG_HOME="$SANDBOX/config" XDG_DATA_HOME="$SANDBOX/data" TMPDIR="$SANDBOX/tmp"
export HOME="$SANDBOX/home"
mkdir -p "$XDG_CONFIG_HOME/tallowmere" "$XDG_DATA_HOME" "$TMPDIR" "$HOME" "$SANDBOX/se" "$SANDBOX/web"
SE_DIR="$SANDBOX/se"
FLAG="$SE_DIR/live-sync.flag"
printf '{"schema":2,"party":[]}' >"$SE_DIR/divod-avuvuviv.json"

"$INGEST_SERVER" --port 0 --sync-code "$SYNC_CODE" --store "$SANDBOX/web" >"$SANDBOX/web.log" 2>&1 &
pids+=($!)
until_true 10 grep -q '^listening on ' "$SANDBOX/web.log" || fail "the web-app stand-in did not start"
API_BASE=$(sed -n 's/^listening on //p' "$SANDBOX/web.log")

printf '{\n  "apiBase": "%s",\n  "syncCode": "%s",\n  "seDirOverride": "%s",\n  "syncPreset": "normal"\n}' \
  "$API_BASE" "$SYNC_CODE" "$SE_DIR" >"$XDG_CONFIG_HOME/tallowmere/config.json"

"$APP" >"$SANDBOX/app.log" 2>&1 &
APP_PID=$!
pids+=("$APP_PID")

window_id() { xwininfo -name Tallowmere 2>/dev/null | awk '/Window id:/ {print $4}'; }
has_window() { [ -n "$(window_id)" ]; }
until_true 30 has_window || fail "no window titled Tallowmere appeared"
WINDOW=$(window_id)

# Takes a screenshot of the window's area and reads its geometry.
shoot() {
  local info
  info=$(xwininfo -id "$WINDOW")
  X=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  Y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  W=$(awk '/Width:/ {print $2}' <<<"$info")
  H=$(awk '/Height:/ {print $2}' <<<"$info")
  import -window root -crop "${W}x${H}+${X}+${Y}" +repage "$SANDBOX/shot.png" 2>/dev/null
}

# count COLOUR: how many pixels of the screenshot are within a few percent of COLOUR.
count() {
  convert "$SANDBOX/shot.png" -alpha off -fuzz 7% -fill '#ff00ff' -opaque "$1" \
    -fuzz 0 -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' \
    -format '%[fx:round(mean*w*h)]' info:
}

# box COLOUR: the bounding box (WxH+X+Y) of the largest patch of pixels near COLOUR.
box() {
  convert "$SANDBOX/shot.png" -alpha off -fuzz 7% -fill '#ff00ff' -opaque "$1" \
    -fuzz 0 -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' \
    -define connected-components:verbose=true -connected-components 8 null: |
    awk '/srgb\(255,255,255\)/ {print $2; exit}'
}

# The page is ready once it has set the window's height and shows a status from the program: the
# first status the page draws has every check unlit, and a lit dot is about 57 pixels.
page_ready() {
  shoot && [ "$H" != 547 ] && (($(count "$LIT_GREEN") > 40))
}
until_true 40 page_ready || fail "the page did not render a status (window ${W:-?}x${H:-?})"

[ "$W" = 440 ] || fail "window width is $W, not 440"
((H > 560 && H < 760)) || fail "window height $H is not the page's height"
(($(count '#070a14') > W * H / 2)) || fail "the page's dark background is missing"
(($(count "$BUTTON_VIOLET") > 5000)) || fail "the violet Start button is missing"
(($(count "$DANGER_RED") < 1000)) || fail "the End button shows while idle"
[ -e "$FLAG" ] && fail "the flag exists before a session started"

# Click the middle of the violet button (the only primary button while idle).
IFS='x+' read -r bw bh bx by <<<"$(box "$BUTTON_VIOLET")"
xdotool mousemove --sync $((X + bx + bw / 2)) $((Y + by + bh / 2)) click 1

until_true 10 test -e "$FLAG" || fail "Start session did not write the flag"
until_true 10 grep -q start "$SANDBOX/web/session.log" 2>/dev/null ||
  fail "the web-app stand-in got no start action"
until_true 15 test -e "$SANDBOX/web/snapshot.json" || fail "the snapshot was not uploaded"
live_shown() { shoot && (($(count "$DANGER_RED") > 3000)); }
until_true 15 live_shown || fail "the page did not show the live session (no End button)"
sleep 2.5  # one more status cycle, so the session line shows the upload
shoot
if [ -n "$SCREENSHOT" ]; then cp "$SANDBOX/shot.png" "$SCREENSHOT"; fi

"$CLOSE_WINDOW" "$WINDOW" || fail "could not send the close request"
exited() { ! kill -0 "$APP_PID" 2>/dev/null; }
until_true 10 exited || fail "the process did not end after the window closed"
status=0
wait "$APP_PID" || status=$?
[ "$status" = 0 ] || fail "the process ended with status $status: $(cat "$SANDBOX/app.log")"
[ -e "$FLAG" ] && fail "closing the window left the flag in place"
echo "window test passed (window 440x$H)"
