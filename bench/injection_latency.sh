#!/usr/bin/env bash
# How fast the capture mod gets into a new Lua state, and what staying connected costs.
#   1. The stand-in game (se-sim with its Lua debugger on 127.0.0.1:9998) and the headless agent run
#      side by side; the game is sent N level loads ("/reset"). For each, the time from the game's
#      line "lua context 1 ready" to the agent's status event "injected" (both timestamped as the
#      lines arrive), as median, minimum and maximum.
#   2. Then the agent stays connected and injected, no session, for S seconds: its CPU time from
#      /proc, for the whole process and for the injector's thread.
# Usage: bench/injection_latency.sh [LOADS] [SECONDS]   (defaults 20 and 60; builds first if needed)
#   FPS=N: the stand-in's frame rate (default 60); evaluations wait for the next frame.
# Needs port 9998 free: the injector connects only there.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
loads=${1:-20}
seconds=${2:-60}
game_bin="$BUILD_DIR/tools/se-sim/bg3"
agent_bin="$BUILD_DIR/src/tallowmere-headless"
[ -x "$game_bin" ] && [ -x "$agent_bin" ] || scripts/build linux-bench >&2

if (exec 3<>/dev/tcp/127.0.0.1/9998) 2>/dev/null; then
  echo "port 9998 is in use; the injector connects only there" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_CONFIG_HOME/tallowmere" "$XDG_DATA_HOME/Larian Studios/Baldur's Gate 3/Script Extender"
# No web app is needed: no session is started.
printf '{\n  "apiBase": "http://127.0.0.1:9",\n  "syncCode": "bench",\n  "seDirOverride": "",\n  "syncPreset": "smooth"\n}' \
  >"$XDG_CONFIG_HOME/tallowmere/config.json"

# Every line with the time it arrived, in seconds.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

mkfifo "$work/game.in" "$work/agent.in"
"$game_bin" --debugger --fps "${FPS:-60}" <"$work/game.in" > >(stamp >"$work/game.log") &
game=$!
pids+=("$game")
exec 3>"$work/game.in"
"$agent_bin" <"$work/agent.in" > >(stamp >"$work/agent.log") &
agent=$!
pids+=("$agent")
exec 4>"$work/agent.in"

injected() { grep -c '"injectorStatus":"injected"' "$work/agent.log" || true; }
wait_injected() {
  local want=$1 deadline=$((SECONDS + 30))
  until [ "$(injected)" -ge "$want" ]; do
    if [ $SECONDS -ge $deadline ]; then
      echo "the agent did not report injected ($want) in time" >&2
      tail -5 "$work/game.log" "$work/agent.log" >&2
      exit 1
    fi
    sleep 0.05
  done
}

wait_injected 1
for ((i = 1; i <= loads; i++)); do
  echo /reset >&3
  wait_injected $((i + 1))
  sleep 0.3
done

echo "injection after a level load, $loads loads (se-sim at ${FPS:-60} frames per second):"
awk '
  function first_after(list, n, t,   i) { for (i = 1; i <= n; i++) if (list[i] >= t) return list[i]; return -1 }
  function median(a, n,   i, k, t) {
    for (i = 1; i <= n; i++) for (k = i + 1; k <= n; k++) if (a[k] < a[i]) { t = a[i]; a[i] = a[k]; a[k] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  FNR == NR {
    if ($0 ~ /lua context 1 ready$/) ready[++r] = $1
    if ($0 ~ /evaluate #[0-9]+: = loaded$/) evaluated[++e] = $1
    next
  }
  /"injectorStatus":"injected"/ { done[++d] = $1 }
  END {
    for (i = 1; i <= r; i++) {
      x = first_after(evaluated, e, ready[i]); y = first_after(done, d, ready[i])
      if (x < 0 || y < 0) continue
      n++; total[n] = (y - ready[i]) * 1000; game[n] = (x - ready[i]) * 1000; agent[n] = (y - x) * 1000
      lo = n == 1 || total[n] < lo ? total[n] : lo; hi = total[n] > hi ? total[n] : hi
    }
    if (n == 0) { print "  no measurements"; exit 1 }
    printf "  ready -> injected: median %.1f ms, min %.1f ms, max %.1f ms (%d loads)\n", median(total, n), lo, hi, n
    printf "    of which ready -> evaluated in the game (frame wait, mod load): median %.1f ms\n", median(game, n)
    printf "    and evaluated -> the agent reports injected: median %.1f ms\n", median(agent, n)
  }' "$work/game.log" "$work/agent.log"

# The injector is the thread that waits for the debugger's frames in epoll_wait (232) or
# epoll_pwait (281); the other workers sleep on condition variables.
injector_tid=
for ((try = 0; try < 50; try++)); do
  [ -z "$injector_tid" ] || break
  for t in /proc/$agent/task/*; do
    case $(cut -d' ' -f1 "$t/syscall" 2>/dev/null) in 232 | 281) injector_tid=${t##*/} ;; esac
  done
  [ -n "$injector_tid" ] || sleep 0.02
done
[ -n "$injector_tid" ] || { echo "the injector's thread was not found" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
# schedstat: nanoseconds on the CPU, nanoseconds waiting to run, times it ran.
run_ns() { awk '{print $1}' "/proc/$agent/task/$injector_tid/schedstat"; }
runs() { awk '{print $3}' "/proc/$agent/task/$injector_tid/schedstat"; }
all_ns() { cat /proc/$agent/task/*/schedstat | awk '{t += $1} END {print t}'; }
events_before=$(wc -l <"$work/agent.log")
evaluations_before=$(grep -c 'client 1 evaluate #' "$work/game.log")
start_ticks=$(cpu) start_all=$(all_ns) start_inj=$(run_ns) start_runs=$(runs)
sleep "$seconds"
end_ticks=$(cpu) end_all=$(all_ns) end_inj=$(run_ns) end_runs=$(runs)
wchan=$(cat "/proc/$agent/task/$injector_tid/wchan" 2>/dev/null || echo "?")
events_after=$(wc -l <"$work/agent.log")

echo "agent connected and injected, no session, ${seconds} s:"
awk -v ns=$((end_all - start_all)) -v t=$((end_ticks - start_ticks)) -v hz="$ticks" -v s="$seconds" \
  'BEGIN { printf "  whole agent: CPU %.1f ms = %.3f %% of one core (utime+stime %.2f s)\n", ns / 1e6, 100 * ns / 1e9 / s, t / hz }'
awk -v ns=$((end_inj - start_inj)) -v n=$((end_runs - start_runs)) -v s="$seconds" -v w="$wchan" \
  'BEGIN { printf "  injector thread: CPU %.1f ms = %.4f %% of one core, %.1f wake-ups/s, %.1f us each (waits in %s)\n", ns / 1e6, 100 * ns / 1e9 / s, n / s, n ? ns / n / 1e3 : 0, w }'
echo "  status events meanwhile: $((events_after - events_before)) (the sync worker's, every 2 s)"
echo "  evaluations meanwhile: $(($(grep -c 'client 1 evaluate #' "$work/game.log") - evaluations_before))"
others=$(grep -c 'debugger: client [0-9]* connected' "$work/game.log")
((others <= 1)) || echo "  note: $((others - 1)) other debugger client(s) joined (another agent on this machine)"
exec 3>&- 4>&-
