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

pids=()
reader=
stop_all() {
  trap - TERM INT HUP
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}
fail() {
  echo "kde-stack: $1 (logs in $dir/logs)" >&2
  stop_all
  exit 1
}
trap 'stop_all; exit 0' TERM INT HUP

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}

rm -f "$dir/run/bus" "$dir/run/wayland-0" "$dir/run/wayland-0.lock" "$dir/run/pipewire-0"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
  >"$dir/logs/dbus.log" 2>&1 </dev/null &
pids+=($!)
wait_for 10 test -S "$dir/run/bus" || fail "the session bus did not start"

pipewire >"$dir/logs/pipewire.log" 2>&1 </dev/null &
pids+=($!)
wait_for 10 test -S "$dir/run/pipewire-0" || fail "PipeWire did not start"
wireplumber >"$dir/logs/wireplumber.log" 2>&1 </dev/null &
pids+=($!)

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

{
  for key in XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY \
    XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_DATA_HOME XDG_DESKTOP_PORTAL_DIR QT_QPA_PLATFORM; do
    echo "$key=${!key}"
  done
} >"$dir/env"
echo ready

cat <&0 >/dev/null &
reader=$!
wait "$reader"
stop_all
