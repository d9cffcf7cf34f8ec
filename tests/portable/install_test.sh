#!/usr/bin/env bash
# install.sh and uninstall.sh of the portable download in a home folder of their own, with no
# systemd user manager to talk to (as in a container): the service is enabled by its link, the
# unit passes `systemd-analyze --user verify`, the menu entry opens the panel's address with this
# run's token, and uninstalling leaves nothing of it but the settings.
#   install_test.sh SOURCE_DIR AGENT
set -euo pipefail
src=$1 agent=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The download as scripts/package-portable lays it out.
dl=$work/tallowmere-0.0.0
mkdir -p "$dl"
cp "$src"/packaging/linux/portable/{install.sh,uninstall.sh,open-panel,tallowmere.service} "$dl/"
cp "$src/icons/icon.png" "$dl/tallowmere.png"
cp "$agent" "$dl/tallowmere-headless"

home="$work/home with space"
mkdir -p "$home/.config/tallowmere"
echo '{"syncCode":"kept"}' >"$home/.config/tallowmere/config.json"
# A user manager that cannot be reached, whatever this machine has: systemctl fails as it does
# in a container.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "Failed to connect to bus" >&2\nexit 1\n' >"$work/bin/systemctl"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$OPENED"\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/systemctl" "$work/bin/xdg-open"
run() { env -i PATH="$work/bin:/usr/bin:/bin" HOME="$home" OPENED="$work/opened" "$@"; }

run sh "$dl/install.sh" >"$work/install.log" || fail "install.sh failed: $(cat "$work/install.log")"
unit="$home/.config/systemd/user/tallowmere.service"
entry="$home/.local/share/applications/tallowmere-panel.desktop"
[ -x "$home/.local/share/tallowmere/tallowmere-headless" ] || fail "the program is not installed"
[ -f "$unit" ] || fail "no unit"
[ "$(readlink "$home/.config/systemd/user/default.target.wants/tallowmere.service")" = \
  ../tallowmere.service ] || fail "the service is not enabled for login"
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by default.target"
grep -q -- '--serve' "$unit" || fail "the unit does not run the panel"
[ -f "$entry" ] || fail "no menu entry"
grep -qx 'Name=Tallowmere panel' "$entry" || fail "the entry's name: $(cat "$entry")"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the menu entry is not valid"
fi

# systemd reads the unit as it would at login; %h is this home folder.
mkdir -m 0700 "$work/runtime"
verify=$(HOME="$home" XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$unit" 2>&1) ||
  fail "systemd-analyze --user verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze --user verify complains: $verify"

# The entry runs the opener as written in its Exec line (quoted: the home has a space).
exec_line=$(sed -n 's/^Exec=//p' "$entry")
eval "set -- $exec_line"
state="$home/.local/state/tallowmere"
mkdir -p "$state"
echo 0123abcd >"$state/panel-token"
echo 'http://127.0.0.1:47813/' >"$state/panel-address"
run "$@" || fail "the menu entry's command failed"
[ "$(cat "$work/opened")" = 'http://127.0.0.1:47813/?token=0123abcd' ] ||
  fail "the entry opened $(cat "$work/opened")"

# Installing again (an update) keeps one of everything.
run sh "$dl/install.sh" >/dev/null || fail "installing again failed"
[ "$(find "$home" -name '*.new' | wc -l)" = 0 ] || fail "half-written files stay behind"

run sh "$home/.local/share/tallowmere/uninstall.sh" >"$work/uninstall.log" ||
  fail "uninstall.sh failed: $(cat "$work/uninstall.log")"
for gone in "$unit" "$entry" "$home/.local/share/tallowmere" "$state/panel-token" \
  "$home/.config/systemd/user/default.target.wants/tallowmere.service"; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "uninstall left $gone"
done
[ "$(cat "$home/.config/tallowmere/config.json")" = '{"syncCode":"kept"}' ] ||
  fail "uninstall touched the settings"
echo "PASS: install.sh and uninstall.sh"
