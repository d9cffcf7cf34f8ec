#!/usr/bin/env bash
# One discovery step without and with the game running under Wine: the tests' Windows stand-in
# for the game, started by its Windows path in a freshly booted prefix, as Proton starts it.
# Usage: bench/discovery_wine.sh [REPETITIONS]   (default 10; builds first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
repetitions=${1:-10}
game="$BUILD_DIR/tests/wine/bg3_dx11.exe"
[ -x "$BUILD_DIR/bench/discovery_bench" ] && [ -f "$game" ] || scripts/build linux-bench >&2
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

work=$(mktemp -d)
export WINEPREFIX="$work/pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
cleanup() { exec 3>&- 2>/dev/null || true; "$wineserver" -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

run() {
  echo "== $1"
  "$BUILD_DIR/bench/discovery_bench" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^BM_'
}

run "no game running"
echo "booting a Wine prefix (tens of seconds)…" >&2
"$wine" wineboot -i 2>/dev/null
mkdir -p "$work/bin"
cp "$game" "$work/bin/bg3_dx11.exe"
mkfifo "$work/in"
"$wine" "Z:${work//\//\\}\\bin\\bg3_dx11.exe" <"$work/in" &
exec 3>"$work/in"
until pgrep -x bg3_dx11.exe >/dev/null; do sleep 0.2; done
run "the game running under Wine"
