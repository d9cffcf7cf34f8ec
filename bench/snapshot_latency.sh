#!/usr/bin/env bash
# How soon a new snapshot reaches the web app: a stand-in for the game writes
# divod-avuvuviv.json as the game does (truncate, then the bytes in two writes), a live headless
# agent uploads it, and the stand-in web app's log line for the accepted snapshot ends the
# measurement. Writes come at random moments, so they fall anywhere in the agent's cycle.
# Prints each latency and the median, lowest and highest in seconds.
#
#   SNAPSHOTS=15 bench/snapshot_latency.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
SNAPSHOTS=${SNAPSHOTS:-15}
[ -x "$BUILD_DIR/src/tallowmere-headless" ] && [ -x "$BUILD_DIR/tools/ingest-server/ingest-server" ] ||
  scripts/build linux-bench >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export BUILD_DIR SNAPSHOTS WORK="$work"
python3 - <<'PY'
import json, os, random, select, statistics, subprocess, sys, time

build, work, count = os.environ["BUILD_DIR"], os.environ["WORK"], int(os.environ["SNAPSHOTS"])
se = os.path.join(work, "data", "Larian Studios", "Baldur's Gate 3", "Script Extender")
os.makedirs(se)
os.makedirs(os.path.join(work, "config", "tallowmere"))
snapshot = os.path.join(se, "divod-avuvuviv.json")

server = subprocess.Popen([os.path.join(build, "tools/ingest-server/ingest-server"), "--port", "0",
                           "--sync-code", "bench"], stdout=subprocess.PIPE, text=True, bufsize=1)
port = int(server.stdout.readline().rsplit(":", 1)[1])
with open(os.path.join(work, "config", "tallowmere", "config.json"), "w") as f:
    json.dump({"apiBase": f"http://127.0.0.1:{port}", "syncCode": "bench", "seDirOverride": "",
               "syncPreset": "normal"}, f)
env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
           XDG_DATA_HOME=os.path.join(work, "data"))
agent = subprocess.Popen([os.path.join(build, "src/tallowmere-headless")], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, env=env, text=True)

# A party document of about the realistic size (a few hundred kilobytes), different every time.
rng = random.Random(7)
def document(n):
    members = [{"name": f"member{m}", "n": n,
                "items": [{"id": rng.getrandbits(64), "name": f"item {i}", "qty": rng.randint(1, 9)}
                          for i in range(400)]} for m in range(4)]
    return json.dumps({"schema": 2, "seq": n, "party": members}, indent=1).encode()

def accepted(deadline):
    """Waits for the web app's next accepted snapshot; the time it was logged, or None."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([server.stdout], [], [], left)[0]:
            return None
        line = server.stdout.readline()
        if line.startswith("POST /api/ingest 200 seq="):
            return time.monotonic()

def write_like_the_game(data):
    with open(snapshot, "r+b" if os.path.exists(snapshot) else "wb") as f:
        f.truncate(0)
        half = len(data) // 2
        f.write(data[:half]); f.flush()
        time.sleep(0.005)
        f.write(data[half:])

try:
    time.sleep(3)  # the first cycle finds the folder
    agent.stdin.write('{"id":1,"cmd":"start_session"}\n'); agent.stdin.flush()
    write_like_the_game(document(0))
    if accepted(time.monotonic() + 10) is None:
        sys.exit("the first snapshot never arrived")
    latencies = []
    for n in range(1, count + 1):
        time.sleep(rng.uniform(0.5, 2.5))
        start = time.monotonic()
        write_like_the_game(document(n))
        end = accepted(start + 10)
        if end is None:
            sys.exit(f"snapshot {n} never arrived")
        latencies.append(end - start)
        print(f"  snapshot {n}: {end - start:.3f} s", file=sys.stderr)
    print(f"snapshot latency over {count}: median {statistics.median(latencies):.3f} s, "
          f"lowest {min(latencies):.3f} s, highest {max(latencies):.3f} s")
finally:
    agent.stdin.close()
    agent.wait(10)
    server.terminate()
    server.wait()
PY
