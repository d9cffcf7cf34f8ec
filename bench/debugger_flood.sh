#!/usr/bin/env bash
# A hostile Lua debugger on 127.0.0.1:9998: it sends "Lua state not ready" notices as fast as the
# agent takes them, with a "ready" now and then, and never reads. Reports the headless agent's
# peak memory and how many status events it sent during the flood.
# Usage: bench/debugger_flood.sh [SECONDS] [AGENT]   (default 30 s and this tree's agent; give
# another tallowmere-headless to compare)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
seconds=${1:-30}
[ -x "$BUILD_DIR/src/tallowmere-headless" ] || scripts/build linux-bench >&2
agent_bin=${2:-$BUILD_DIR/src/tallowmere-headless}

work=$(mktemp -d)
cleanup() {
  for pid in ${peer:-} ${game:-} ${agent:-}; do kill "$pid" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
se="$work/data/Larian Studios/Baldur's Gate 3/Script Extender"
mkdir -p "$se"

python3 - <<'PY' &
import socket, struct
def frame(payload): return struct.pack('<I', len(payload) + 4) + payload
def lua_state(ready): return frame(b'\x32\x04\x08\x01\x10' + bytes([ready]))
burst = (lua_state(0) * 99 + lua_state(1)) * 50
server = socket.create_server(('127.0.0.1', 9998))
while True:
    client, _ = server.accept()
    try:
        client.sendall(frame(b'\x1a\x02\x08\x04'))
        while True:
            client.sendall(burst)
    except OSError:
        client.close()
PY
peer=$!

# A process the agent takes for the game, with no debugger of its own.
"$BUILD_DIR/tools/se-sim/bg3" --data-dir "$se" --fps 1 </dev/null >/dev/null 2>&1 &
game=$!

mkfifo "$work/in"
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" "$agent_bin" <"$work/in" >"$work/out" &
agent=$!
exec 3>"$work/in"
sleep "$seconds"
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$agent/status")
exec 3>&-
wait "$agent" || true
agent=""

echo "headless agent ($agent_bin) against a flooding debugger, ${seconds} s:"
echo "  peak RSS ${hwm} kB, RSS at the end ${rss} kB, threads ${threads}"
echo "  status events sent: $(grep -c '"event"' "$work/out")"
echo "  injector states seen: $(grep -o '"injectorMessage":"[^"]*"' "$work/out" | sort | uniq -c | sort -rn | head -5 | tr '\n' ';')"
