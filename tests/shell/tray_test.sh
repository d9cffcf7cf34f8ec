#!/usr/bin/env bash
# The window beside a desktop tray (Debian's trayer on a private X server), driven like a user:
#   - started with --hidden, the program docks its icon in the tray and shows no window;
#   - a second start hands over to the first (exit status 0) and the window comes to the front;
#   - with closeToTray on, closing the window hides it and the program keeps running;
#   - the tray icon's menu offers Open, the session, the log folder and Quit; Quit ends the program
#     as closing does without the tray (status 0) and the log records the end.
# Usage: tray_test.sh TALLOWMERE CLOSE_WINDOW [MENU_SCREENSHOT.png]
set -euo pipefail

APP=$1 CLOSE_WINDOW=$2 SCREENSHOT=${3:-}

for tool in Xvfb trayer xwininfo xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done

source "$(dirname "$0")/x_session.sh"
x_sandbox tray

fail() {
  echo "FAIL: $*" >&2
  [ -s "$SANDBOX/app.log" ] && { echo "--- program output:" >&2; cat "$SANDBOX/app.log" >&2; }
  import -window root "$OUTER_TMP/tallowmere-tray-failure.png" 2>/dev/null &&
    echo "screen: $OUTER_TMP/tallowmere-tray-failure.png" >&2
  exit 1
}

start_xvfb 1024x768x24

export XDG_CONFIG_HOME="$SANDBOX/config" XDG_DATA_HOME="$SANDBOX/data" TMPDIR="$SANDBOX/tmp"
export XDG_STATE_HOME="$SANDBOX/state" HOME="$SANDBOX/home"
mkdir -p "$XDG_CONFIG_HOME/tallowmere" "$XDG_DATA_HOME" "$TMPDIR" "$HOME"
printf '{"syncCode": "tlw_tray", "closeToTray": true}' >"$XDG_CONFIG_HOME/tallowmere/config.json"

trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  >"$SANDBOX/trayer.log" 2>&1 &
pids+=($!)
tray_window() { xwininfo -root -tree | awk '/"panel"/ {print $1; exit}'; }
has_tray() { [ -n "$(tray_window)" ]; }
until_true 10 has_tray || fail "trayer did not start: $(cat "$SANDBOX/trayer.log")"
TRAY=$(tray_window)

"$APP" --hidden >"$SANDBOX/app.log" 2>&1 &
APP_PID=$!
pids+=("$APP_PID")

# The icon's window, reparented into the tray, goes by the program's class name.
docked() { xwininfo -tree -id "$TRAY" | grep -q '"tallowmere": ("tallowmere" "Tallowmere")'; }
until_true 30 docked || fail "no icon docked in the tray"
# The window itself: the tray's icon window may go by the same name, but it is tray-sized.
main_window() {
  for w in $(xdotool search --onlyvisible --name '^Tallowmere$' 2>/dev/null); do
    width=$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ {print $2}')
    ((${width:-0} >= 300)) && echo "$w" && return
  done
  true
}
visible() { [ -n "$(main_window)" ]; }
sleep 2
visible && fail "--hidden showed the window"

# The second start hands over.
status=0
timeout 20 "$APP" >"$SANDBOX/second.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the second start ended with status $status: $(cat "$SANDBOX/second.log")"
until_true 15 visible || fail "the second start did not bring the window to the front"
kill -0 "$APP_PID" 2>/dev/null || fail "the first copy ended"

# closeToTray: closing hides the window, the program keeps running.
WINDOW=$(main_window)
"$CLOSE_WINDOW" "$WINDOW" || fail "could not send the close request"
hidden() { ! visible; }
until_true 10 hidden || fail "closing did not hide the window"
sleep 1
kill -0 "$APP_PID" 2>/dev/null || fail "closing ended the program despite closeToTray"

# The icon's menu opens on a right click.
ICON=$(xwininfo -tree -id "$TRAY" | awk '/"tallowmere"/ {print $1; exit}')
info=$(xwininfo -id "$ICON")
IX=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
IY=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
IW=$(awk '/Width:/ {print $2}' <<<"$info")
IH=$(awk '/Height:/ {print $2}' <<<"$info")
viewable() {
  for w in $(xwininfo -root -children | awk '/^ *0x/ {print $1}'); do
    xwininfo -id "$w" | grep -q 'IsViewable' && echo "$w"
  done
  true
}
before=$(viewable | sort)
xdotool mousemove --sync $((IX + IW / 2)) $((IY + IH / 2)) click 3
menu_window() { comm -13 <(echo "$before") <(viewable | sort) | tail -1; }
menu_shown() { [ -n "$(menu_window)" ]; }
until_true 10 menu_shown || fail "no menu opened on the tray icon"
sleep 1
MENU=$(menu_window)
if [ -n "$SCREENSHOT" ]; then
  info=$(xwininfo -id "$MENU")
  MX=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  MY=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  MW=$(awk '/Width:/ {print $2}' <<<"$info")
  MH=$(awk '/Height:/ {print $2}' <<<"$info")
  # The menu and the tray above it.
  left=$((MX < IX ? MX : IX))
  right=$((MX + MW > IX + IW ? MX + MW : IX + IW))
  import -window root -crop "$((right - left + 16))x$((MY + MH + 8))+$((left - 8))+0" +repage \
    "$SCREENSHOT" 2>/dev/null || true
fi
# The last item is Quit.
xdotool key Up sleep 0.3 key Return
exited() { ! kill -0 "$APP_PID" 2>/dev/null; }
until_true 15 exited || fail "Quit from the tray did not end the program"
status=0
wait "$APP_PID" || status=$?
[ "$status" = 0 ] || fail "the program ended with status $status"
LOG="$XDG_STATE_HOME/tallowmere/logs/tallowmere.log"
grep -q 'tallowmere started: Tallowmere ' "$LOG" || fail "the log has no start: $(cat "$LOG")"
grep -q ' ended$' "$LOG" || fail "the log has no end: $(cat "$LOG")"
grep -q 'tlw_tray' "$LOG" && fail "the sync code reached the log"
echo "tray test passed"
