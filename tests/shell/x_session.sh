# Sourced by the window's tests: a sandbox folder, a private X server and a retry helper.
# The test defines fail MESSAGE (it may read $SANDBOX) before it starts the X server.

# x_sandbox NAME: a fresh folder $SANDBOX under $OUTER_TMP, removed on exit together with every
# process whose id is in `pids`.
x_sandbox() {
  OUTER_TMP=${TMPDIR:-/tmp}
  SANDBOX=$(mktemp -d "$OUTER_TMP/tallowmere-$1.XXXXXX")
  pids=()
  trap x_cleanup EXIT
}

x_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$SANDBOX"
}

# until_true SECONDS COMMAND...: retries COMMAND every 0.3 s until it succeeds or time runs out.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.3
  done
}

# start_xvfb WxHxDEPTH: a private X server on a free display (-displayfd reports the number once
# it accepts clients); exports DISPLAY.
start_xvfb() {
  mkfifo "$SANDBOX/display"
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$SANDBOX/display" 2>"$SANDBOX/xvfb.log" &
  pids+=($!)
  local display_number
  read -r -t 20 display_number <"$SANDBOX/display" ||
    fail "Xvfb did not start: $(cat "$SANDBOX/xvfb.log")"
  export DISPLAY=":$display_number"
}
