#!/bin/sh
# Installs the Tallowmere agent for the current user, without root: the program under
# ~/.local/share/tallowmere, a systemd user service that runs it from login on, and a
# "Tallowmere panel" entry in the applications menu that opens its panel in the browser.
# Run it again to update; uninstall.sh removes it all but the settings.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
: "${HOME:?HOME is not set}"
dest="$HOME/.local/share/tallowmere"
units="$HOME/.config/systemd/user"
apps="$HOME/.local/share/applications"
mkdir -p "$dest" "$units" "$apps"

# Each file is put beside its old version and renamed over it, so a running agent keeps its own.
put() { # SOURCE TARGET MODE
  cp "$1" "$2.new"
  chmod "$3" "$2.new"
  mv -f "$2.new" "$2"
}
put "$here/tallowmere-headless" "$dest/tallowmere-headless" 0755
put "$here/open-panel" "$dest/open-panel" 0755
put "$here/tallowmere.png" "$dest/tallowmere.png" 0644
put "$here/uninstall.sh" "$dest/uninstall.sh" 0755
put "$here/tallowmere.service" "$units/tallowmere.service" 0644

# Desktop entries take no "~" or variables: the paths are written out. Quoted, as a home folder
# may hold spaces.
quote() { printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g')"; }
cat >"$apps/tallowmere-panel.desktop.new" <<ENTRY
[Desktop Entry]
Type=Application
Name=Tallowmere panel
Comment=Open the Tallowmere agent's panel in the browser
Exec=$(quote "$dest/open-panel")
Icon=$dest/tallowmere.png
Terminal=false
Categories=Game;Utility;
ENTRY
mv -f "$apps/tallowmere-panel.desktop.new" "$apps/tallowmere-panel.desktop"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$apps" 2>/dev/null || true

# Enabled from login on. Without a running user manager (a container, a test), the link that
# `systemctl --user enable` would make is made here, and the service starts at the next login.
if command -v systemctl >/dev/null 2>&1 && systemctl --user daemon-reload >/dev/null 2>&1; then
  systemctl --user enable tallowmere.service >/dev/null 2>&1
  systemctl --user restart tallowmere.service
  echo "The Tallowmere agent runs now and from every login on."
else
  mkdir -p "$units/default.target.wants"
  ln -sfn ../tallowmere.service "$units/default.target.wants/tallowmere.service"
  echo "The Tallowmere agent starts at the next login (systemd's user manager is not reachable now)."
fi
echo "Open \"Tallowmere panel\" from the applications menu to set your sync code."
