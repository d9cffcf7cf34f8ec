#!/usr/bin/env bash
# A long live session: the stand-in game exports with the capture mod loaded while its party
# changes every 67 s, and the stand-in web app goes down now and then (503 to everything for 20 s
# of every 120 s). 67 s is longer than an upload's four attempts and the 30 s retry together, so
# every version the game writes has to reach the web app; and it shares no short period with the
# outages, so the changes fall into them now and then. Reports the headless agent's CPU, RSS, open files and threads at the start and at the
# end, and whether every snapshot version the game wrote reached the web app.
# Usage: bench/soak.sh [MINUTES]   (default 30; builds first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
minutes=${1:-30}
[ -x "$BUILD_DIR/src/tallowmere-headless" ] || scripts/build linux-bench >&2

work=$(mktemp -d)
cleanup() {
  for pid in ${watcher:-} ${game:-} ${server:-}; do kill "$pid" 2>/dev/null || true; done
  exec 3>&- 4>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
se="$work/data/Larian Studios/Baldur's Gate 3/Script Extender"
mkdir -p "$se"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BUILD_DIR/tools/ingest-server/ingest-server" --port "$port" --sync-code soak --store "$work/store" \
  --keep-snapshots --outages 120,20 >"$work/server.log" &
server=$!

# The game with the capture mod already loaded, as after an injection.
mkfifo "$work/game-in"
"$BUILD_DIR/tools/se-sim/bg3" --data-dir "$se" --fps 20 --load "$BUILD_DIR/mod/divod-avuvuviv-mod.lua" \
  <"$work/game-in" >"$work/game.log" 2>&1 &
game=$!
exec 4>"$work/game-in"

mkfifo "$work/in"
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  "$BUILD_DIR/src/tallowmere-headless" <"$work/in" >"$work/out" &
agent=$!
exec 3>"$work/in"
printf '{"id":1,"cmd":"set_config","args":{"config":{"apiBase":"http://127.0.0.1:%s","syncCode":"soak","syncPreset":"smooth"}}}\n' "$port" >&3
sleep 3  # the first cycle finds the folder
echo '{"id":2,"cmd":"start_session"}' >&3

# Every version of the snapshot the game writes, by digest (the game writes one every few seconds
# at most; the file is looked at twice a second).
(
  last=""
  while sleep 0.5; do
    stamp=$(stat -c %Y.%s "$se/divod-avuvuviv.json" 2>/dev/null) || continue
    [ "$stamp" = "$last" ] && continue
    last=$stamp
    sha256sum <"$se/divod-avuvuviv.json" | cut -d' ' -f1 >>"$work/written"
  done
) &
watcher=$!

ticks=$(getconf CLK_TCK)
measure() {
  local cpu rss threads files
  cpu=$(awk -v hz="$ticks" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$agent/stat")
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$agent/status")
  files=$(find "/proc/$agent/fd" -mindepth 1 | wc -l)
  echo "$cpu $rss $threads $files"
}

sleep 30  # the session settles: first uploads, the live stream running
read -r cpu0 rss0 threads0 files0 < <(measure)
end=$((SECONDS + minutes * 60))
hp=1
while [ "$SECONDS" -lt "$end" ]; do
  hp=$((hp % 40 + 1))
  echo "/set shadowheart /Health/Hp $hp" >&4
  sleep 67
done
read -r cpu1 rss1 threads1 files1 < <(measure)

# The last versions may have met an outage: give the agent an outage and a retry to catch up.
sleep 60
kill "$watcher"
watcher=""
echo '{"id":3,"cmd":"stop_session"}' >&3
exec 3>&-
wait "$agent" || true

sort -u "$work/written" >"$work/written.sorted"
for f in "$work/store/snapshots"/*.json; do sha256sum <"$f" | cut -d' ' -f1; done | sort -u >"$work/received"
missing=$(comm -23 "$work/written.sorted" "$work/received" | wc -l)
last_arrived=no
grep -qx "$(tail -n 1 "$work/written")" "$work/received" && last_arrived=yes
outage_answers=$(grep -c ' 503$' "$work/server.log" || true)

echo "headless agent, live session for ${minutes} min, web app down 20 s of every 120 s:"
printf '  %-10s %10s %10s\n' "" start end
printf '  %-10s %10s %10s\n' "CPU s" "$cpu0" "$cpu1"
printf '  %-10s %10s %10s\n' "RSS kB" "$rss0" "$rss1"
printf '  %-10s %10s %10s\n' "threads" "$threads0" "$threads1"
printf '  %-10s %10s %10s\n' "open files" "$files0" "$files1"
awk -v a="$cpu0" -v b="$cpu1" -v s=$((minutes * 60)) \
  'BEGIN { printf "  CPU between: %.3f %% of one core\n", 100 * (b - a) / s }'
echo "  snapshot versions written: $(wc -l <"$work/written.sorted"), received: $(wc -l <"$work/received"), missing: $missing; the last one arrived: $last_arrived"
echo "  requests answered 503 during outages: $outage_answers"
echo "  live documents received: $(grep -c 'POST /api/ingest/live 200' "$work/server.log" || true)"
[ "$missing" -eq 0 ]
