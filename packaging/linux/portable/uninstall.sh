#!/bin/sh
# Removes what install.sh put in place: the service, the menu entry and the program. The settings
# (~/.config/tallowmere) stay, for a later install.
set -eu
: "${HOME:?HOME is not set}"
units="$HOME/.config/systemd/user"
if command -v systemctl >/dev/null 2>&1 && systemctl --user daemon-reload >/dev/null 2>&1; then
  systemctl --user disable --now tallowmere.service >/dev/null 2>&1 || true
fi
rm -f "$units/default.target.wants/tallowmere.service" "$units/tallowmere.service"
rmdir "$units/default.target.wants" 2>/dev/null || true
rm -f "$HOME/.local/share/applications/tallowmere-panel.desktop"
rm -rf "$HOME/.local/share/tallowmere"
state="${XDG_STATE_HOME:-$HOME/.local/state}/tallowmere"
rm -f "$state/panel-token" "$state/panel-address"
command -v systemctl >/dev/null 2>&1 && systemctl --user daemon-reload >/dev/null 2>&1 || true
echo "Tallowmere is removed; its settings stay in ~/.config/tallowmere."
