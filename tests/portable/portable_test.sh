#!/usr/bin/env bash
# The portable download's agent (preset linux-portable) on a Linux that is not Debian.
#   portable_test.sh AGENT INGEST_SERVER GAME
# 1. It needs no library beyond the C library's own, and no glibc symbol newer than 2.34.
# 2. In a root laid out like another distribution (bubblewrap: the C library only in /usr/lib with
#    its own ld.so.cache, a CA bundle, nothing of Debian's /lib/x86_64-linux-gnu), beside the
#    stand-in game, it injects the capture mod and syncs a snapshot to the stand-in web app.
# 3. With that root's certificates where Fedora keeps them, not where Debian's curl looks, it
#    finds them and uploads over HTTPS.
set -euo pipefail
agent=$1 web_bin=$2 game_bin=$3
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -x "$agent" ] || fail "no portable agent at $agent: run scripts/build linux-portable"

# --- 1. what it needs of the system
allowed=" libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 ld-linux-x86-64.so.2 "
needed=$(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $(echo $needed)"
for lib in $needed; do
  [[ $allowed == *" $lib "* ]] || fail "needs $lib, which is not the C library's"
done
[[ " $(echo $needed) " == *" libc.so.6 "* ]] || fail "libc.so.6 is not among the needed libraries"
highest=$(objdump -T "$agent" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)
echo "highest glibc symbol version: $highest"
[ "$(printf '%s\n' "$highest" 2.34 | sort -V | tail -n1)" = 2.34 ] ||
  fail "a symbol of glibc $highest: $(objdump -T "$agent" | grep "GLIBC_$highest" | head -n3)"
interp=$(readelf -l "$agent" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
[ "$interp" = /lib64/ld-linux-x86-64.so.2 ] || fail "program interpreter $interp"

# --- 2. another distribution's root
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-portable-test.XXXXXX")
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root/usr/lib" "$root/usr/bin" "$root/etc/ssl/certs" "$root/home/player" "$root/tmp"
ln -s usr/lib "$root/lib"
ln -s usr/lib "$root/lib64"
ln -s usr/bin "$root/bin"
for lib in libc.so.6 libm.so.6 ld-linux-x86-64.so.2; do
  cp -L "/lib/x86_64-linux-gnu/$lib" "$root/usr/lib/$lib"
done
printf '/usr/lib\n' >"$root/etc/ld.so.conf"
ldconfig -r "$root"
cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
cp "$agent" "$root/usr/bin/tallowmere-headless"
printf 'player:x:%s:%s::/home/player:/bin/sh\n' "$(id -u)" "$(id -g)" >"$root/etc/passwd"

home=$root/home/player
se_dir="$home/.local/share/Larian Studios/Baldur's Gate 3/Script Extender"
mkdir -p "$home/.config/tallowmere" "$se_dir"

"$web_bin" --port 0 --sync-code portable-code --store "$work/store" >"$work/web.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/web.log" && break; sleep 0.1; done
web_port=$(sed -n 's|listening on http://127.0.0.1:\([0-9]*\)|\1|p' "$work/web.log")
[ -n "$web_port" ] || fail "the stand-in web app did not start: $(cat "$work/web.log")"
cat >"$home/.config/tallowmere/config.json" <<EOF
{"apiBase": "http://127.0.0.1:$web_port", "syncCode": "portable-code", "seDirOverride": "",
 "syncPreset": "normal"}
EOF

# The stand-in game writes into the same Script Extender folder, seen from outside the root.
mkfifo "$work/game.in"
XDG_DATA_HOME="$home/.local/share" "$game_bin" --debugger --fixture party <"$work/game.in" \
  >"$work/game.log" 2>&1 &
pids+=($!)
exec 3>"$work/game.in"

# Starts the agent in the root as $work/NAME: its input on descriptor 4, its output and errors in
# NAME.out and NAME.err. Nothing of the machine's own folders: only the root, a /proc and a /dev;
# the network stays the machine's, where the stand-ins listen on loopback.
start_agent() {
  mkfifo "$work/$1.in"
  env -i PATH=/usr/bin HOME=/home/player \
    bwrap --bind "$root" / --proc /proc --dev /dev --tmpfs /tmp --die-with-parent \
    /usr/bin/tallowmere-headless <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
  exec 4>"$work/$1.in"
}
start_agent agent
# A line that is no JSON is refused by way of a caught exception: the unwinder finds its tables.
echo 'garbage' >&4

lit() {
  grep '"snapshotFilePresent":true' "$work/agent.out" | grep '"gameDetected":true' |
    grep -q '"injectorStatus":"injected"'
}
deadline=$((SECONDS + 60))
exported=0
until lit; do
  if ((!exported)) && grep -q ': = loaded$' "$work/game.log"; then
    printf 'client\n!divod_avuvuviv\n' >&3
    exported=1
  fi
  [ $SECONDS -lt $deadline ] || fail "the agent did not find the game, inject the mod and see the snapshot
agent stderr: $(cat "$work/agent.err")
agent: $(tail -n3 "$work/agent.out")
game: $(tail -n5 "$work/game.log")"
  sleep 0.2
done
grep -qx '{"error":"not a JSON object"}' "$work/agent.out" || fail "no answer to a bad line"
echo '{"id":1,"cmd":"start_session"}' >&4
deadline=$((SECONDS + 30))
until [ -s "$work/store/snapshot.json" ]; do
  [ $SECONDS -lt $deadline ] || fail "no snapshot reached the web app: $(tail -n3 "$work/agent.out")"
  sleep 0.2
done
grep -q '"party"' "$work/store/snapshot.json" || fail "the stored snapshot has no party"
grep -q '"lastSeq":1' "$work/agent.out" || {
  sleep 2
  grep -q '"lastSeq":1' "$work/agent.out" || fail "the agent did not see the upload accepted"
}

# --- 3. another distribution's certificate store: only Fedora's bundle, holding the test's CA.
exec 4>&-
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost" 2>/dev/null
rm -r "${root:?}/etc/ssl"
mkdir -p "$root/etc/pki/tls/certs"
cp "$work/cert.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"
python3 "$(dirname "$0")/tls_web_app.py" "$work/cert.pem" "$work/key.pem" >"$work/tls.port" \
  2>"$work/tls.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/tls.port" ] && break; sleep 0.1; done
[ -s "$work/tls.port" ] || fail "the HTTPS web app did not start"
printf '{"apiBase": "https://localhost:%s", "syncCode": "portable-code", "seDirOverride": "", "syncPreset": "smooth"}\n' \
  "$(cat "$work/tls.port")" >"$home/.config/tallowmere/config.json"
start_agent agent2
deadline=$((SECONDS + 30))
until grep -q '"seDir":"' "$work/agent2.out"; do
  [ $SECONDS -lt $deadline ] || fail "the second agent found no Script Extender folder"
  sleep 0.2
done
echo '{"id":1,"cmd":"start_session"}' >&4
sleep 1
printf '{"schema":2,"party":[{"name":"over https"}]}' >"$se_dir/divod-avuvuviv.json"
deadline=$((SECONDS + 30))
until grep -q '"lastSeq":1' "$work/agent2.out"; do
  [ $SECONDS -lt $deadline ] || fail "no upload over HTTPS with Fedora's certificate bundle
agent: $(tail -n2 "$work/agent2.out")
web app: $(cat "$work/tls.log")"
  sleep 0.2
done
grep -qx /api/ingest "$work/tls.log" || fail "the HTTPS web app saw no snapshot"
echo "PASS: the portable agent synced a snapshot from a root without Debian's library folders, and over HTTPS with Fedora's certificate store"
