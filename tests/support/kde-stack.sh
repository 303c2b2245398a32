#!/usr/bin/env bash
# A private KDE Plasma Wayland desktop for tests: a session bus, PipeWire with
# its session manager, kwin_wayland with one virtual 1280x720 output, and the
# real xdg-desktop-portal with KDE's backend, all inside one folder.
#
#   kde-stack.sh DIR
#
# kwin_wayland carries a file capability that a container refuses to grant,
# so a plain copy of it (which has none) runs. Debian's portal-kde lacks the
# QML modules of its sharing dialog: a start without a kept permission is
# refused at once (tests/tools/kde_screencast_permission.py seeds one).
# DIR/kwin.pid holds the compositor's process id. Once the portal answers it
# writes DIR/env (as wayland-stack.sh does) and prints "ready". It runs until
# its standard input closes or it gets SIGTERM/SIGINT, and ends the processes
# it started, by their ids, compositor first. Exit status 1 when the stack
# does not come up within 30 s (logs in DIR/logs).
set -u

if [ $# -lt 1 ]; then
  echo "usage: kde-stack.sh DIR" >&2
  exit 64
fi
dir=$(realpath -m "$1")

for program in dbus-daemon pipewire wireplumber kwin_wayland gdbus; do
  if ! command -v "$program" >/dev/null; then
    echo "kde-stack: $program is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

# shellcheck source=wayland-session-env.sh
. "$(dirname "$0")/wayland-session-env.sh"
private_wayland_session "$dir" "$dir/data" kde.portal
export XDG_CURRENT_DESKTOP=KDE QT_QPA_PLATFORM=wayland KWIN_COMPOSE=Q

stack_processes kde-stack "$dir"
start_bus_and_pipewire

cp "$(command -v kwin_wayland)" "$dir/kwin_wayland"
"$dir/kwin_wayland" --virtual --width 1280 --height 720 --socket wayland-0 \
  >"$dir/logs/kwin.log" 2>&1 </dev/null &
pids+=($!)
echo $! >"$dir/kwin.pid"
kwin_up() {
  kill -0 "${pids[-1]}" || return 2
  test -S "$dir/run/wayland-0"
}
wait_for 30 kwin_up || fail "kwin did not come up"
portal_up() {
  gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast AvailableCursorModes
}
wait_for 30 portal_up || fail "the ScreenCast portal did not come up"

serve_until_input_closes XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY \
  XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_DATA_HOME XDG_DESKTOP_PORTAL_DIR QT_QPA_PLATFORM
