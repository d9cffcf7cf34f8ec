#!/usr/bin/env bash
# CPU time and peak memory of the headless agent in a live session where nothing changes.
# Usage: bench/headless_idle.sh [SECONDS]   (default 60; builds first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
seconds=${1:-60}
[ -x "$BUILD_DIR/src/tallowmere-headless" ] || scripts/build linux-bench >&2

work=$(mktemp -d)
cleanup() { kill "${server:-}" 2>/dev/null || true; exec 3>&- 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
se="$work/data/Larian Studios/Baldur's Gate 3/Script Extender"
mkdir -p "$se" "$work/config/tallowmere"
echo '{"schema":2,"party":[]}' >"$se/divod-avuvuviv.json"
echo '{"mono":1}' >"$se/party-live.json"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BUILD_DIR/tools/ingest-server/ingest-server" --port "$port" --sync-code bench --store "$work/store" \
  >"$work/server.log" &
server=$!
printf '{\n  "apiBase": "http://127.0.0.1:%s",\n  "syncCode": "bench",\n  "seDirOverride": "",\n  "syncPreset": "smooth"\n}' \
  "$port" >"$work/config/tallowmere/config.json"

mkfifo "$work/in"
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  "$BUILD_DIR/src/tallowmere-headless" <"$work/in" >"$work/out" &
agent=$!
exec 3>"$work/in"
sleep 3  # the first cycle finds the folder
echo '{"id":1,"cmd":"start_session"}' >&3
sleep 3  # the first upload goes out; from here on nothing changes

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
start=$(cpu)
sleep "$seconds"
end=$(cpu)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
echo '{"id":2,"cmd":"stop_session"}' >&3
exec 3>&-
wait "$agent"

echo "headless agent, live session, nothing changing, ${seconds} s:"
awk -v t=$((end - start)) -v hz="$ticks" -v s="$seconds" \
  'BEGIN { printf "  CPU time %.2f s = %.3f %% of one core\n", t / hz, 100 * t / hz / s }'
echo "  peak RSS $((hwm / 1024)) MB (${hwm} kB)"
echo "  status events: $(grep -c '"event"' "$work/out")"
