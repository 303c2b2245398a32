#!/usr/bin/env bash
# Makes the screen-cast permission fixture the end-to-end Wayland tests use:
# the portal's permission store (XDG_DATA_HOME/flatpak/db/screencast) holding
# one accepted "share this monitor" answer per virtual monitor, and the
# restore token of each answer.
#
#   scripts/make-screencast-fixture.sh [OUT]   (default tests/fixtures/screencast)
#
# Writes OUT/screencast (the permission store file), OUT/token-0 and
# OUT/token-1 (the tokens for the first and the second virtual monitor, as
# named by mutter: "MetaVendor:MetaVirtualMonitor:0x00", "...:0x01").
#
# The dialog only exists under gnome-shell, so this script needs the
# gnome-shell package (scripts/install-deps.sh installs it with the tests'
# packages). It runs
# everything in a private folder: a session bus, a second bus standing in
# for the system bus (gnome-shell wants one), PipeWire and WirePlumber,
# gnome-shell --headless with the same two virtual monitors the tests use,
# and the real xdg-desktop-portal with GNOME's backend. scripts/
# screencast-dialog.py then asks for a monitor, and answers the dialog
# through mutter's RemoteDesktop input. Only the processes it started are
# ended. Logs stay in the private folder when something fails.
#
# The permission store entry is keyed to the monitor, not to the desktop,
# so a bare `mutter --headless --virtual-monitor ...` with the same monitors
# restores it without any dialog. Tokens are single-use: a test copies the
# store into a fresh XDG_DATA_HOME every run.
set -u

here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:-$here/../tests/fixtures/screencast}")
monitors=(--virtual-monitor 1280x720 --virtual-monitor 1024x768)

for program in dbus-daemon pipewire wireplumber gnome-shell /usr/bin/python3; do
  if ! command -v "$program" >/dev/null; then
    echo "make-screencast-fixture: $program is not installed" >&2
    exit 1
  fi
done

dir=$(mktemp -d /tmp/vireo-fixture-XXXXXX)
# shellcheck source=../tests/support/wayland-session-env.sh
. "$here/../tests/support/wayland-session-env.sh"
private_wayland_session "$dir" "$dir/data"
export XDG_CONFIG_HOME="$dir/config"

# pids, stop_all, fail and wait_for as the test stacks have them.
stack_processes make-screencast-fixture "$dir"
trap 'stop_all; exit 1' TERM INT HUP

start_stand_in_system_bus
start_bus_and_pipewire

gnome-shell --headless --wayland --no-x11 "${monitors[@]}" >"$dir/logs/gnome-shell.log" 2>&1 </dev/null &
pids+=($!)
shell_up() {
  kill -0 "${pids[-1]}" || return 2
  gdbus introspect --session --dest org.gnome.Shell.Introspect --object-path /org/gnome/Shell/Introspect &&
    gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop --object-path /org/gnome/Mutter/RemoteDesktop
}
wait_for 60 shell_up || fail "gnome-shell did not come up"

# VIREO_FIXTURE_SHOTS=DIR keeps a picture of each step of the dialog (with
# GStreamer's pipewiresrc, package gstreamer1.0-pipewire): where to click if a
# new gnome-shell lays the dialog out differently.
shots=()
[ -n "${VIREO_FIXTURE_SHOTS:-}" ] && shots=(--shots "$(realpath -m "$VIREO_FIXTURE_SHOTS")")
mkdir -p "$out"
for row in 0 1; do
  token=$(/usr/bin/python3 "$here/screencast-dialog.py" --row "$row" "${shots[@]}" 2>>"$dir/logs/dialog.log") ||
    fail "the dialog for monitor $row was not accepted"
  echo "$token" >"$out/token-$row"
  echo "monitor $row: token $token"
done
wait_for 10 test -s "$XDG_DATA_HOME/flatpak/db/screencast" || fail "the permission store wrote nothing"
stop_all
cp "$XDG_DATA_HOME/flatpak/db/screencast" "$out/screencast"
cat "$dir/logs/dialog.log"
rm -rf "$dir"
echo "fixture written to $out"
