#!/usr/bin/env bash
# A private GNOME Wayland desktop for tests: a session bus, PipeWire with its
# session manager, and a headless mutter, all inside one folder.
#
#   wayland-stack.sh DIR [--data-home D] [--fractional] [--shell] [--] [mutter options...]
#
# --fractional turns on mutter's fractional scaling (its logical layout, as
# GNOME's settings do) through a keyfile settings backend in DIR/config.
# --shell runs gnome-shell --headless (the whole desktop: its portal dialog
# lists windows) instead of the bare mutter, with a stand-in system bus.
#
# DIR (created when missing) holds everything: run/ (XDG_RUNTIME_DIR, mode
# 0700, with the bus and the wayland-0 and pipewire-0 sockets), data/ (the
# portal's permission store; --data-home D uses D instead), portals/ (only
# GNOME's and GTK's portal backends), logs/ and env. Mutter options default to
# one 1280x720 virtual monitor; give e.g. `--virtual-monitor 1280x720
# --virtual-monitor 1920x1080` for two.
#
# DIR/mutter.pid holds the compositor's process id (a test may kill it).
# Once mutter's ScreenCast interface is on the bus it writes DIR/env
# (KEY=VALUE lines a client needs: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
# WAYLAND_DISPLAY, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, XDG_DATA_HOME,
# XDG_DESKTOP_PORTAL_DIR, GSETTINGS_BACKEND, PIPEWIRE_RUNTIME_DIR) and prints
# "ready" on standard output. It then runs until its standard input closes
# or it gets SIGTERM/SIGINT, and ends the processes it started (by their
# ids, nothing else), compositor first. Exit status 1 when the stack does not
# come up within 20 s (the reason on standard error, logs in DIR/logs).
# Services the bus starts on demand (the portal and its backend) take this
# environment and end when the bus does.
set -u

if [ $# -lt 1 ]; then
  echo "usage: wayland-stack.sh DIR [--data-home D] [--fractional] [--shell] [--] [mutter options...]" >&2
  exit 64
fi
dir=$(realpath -m "$1")
shift
data_home="$dir/data"
if [ "${1:-}" = "--data-home" ]; then
  data_home=$(realpath -m "$2")
  shift 2
fi
fractional=
if [ "${1:-}" = "--fractional" ]; then
  fractional=1
  shift
fi
compositor=mutter
if [ "${1:-}" = "--shell" ]; then
  compositor=gnome-shell
  shift
fi
[ "${1:-}" = "--" ] && shift
mutter_args=("$@")
[ ${#mutter_args[@]} -eq 0 ] && mutter_args=(--virtual-monitor 1280x720)

for program in dbus-daemon pipewire wireplumber "$compositor" gdbus; do
  if ! command -v "$program" >/dev/null; then
    echo "wayland-stack: $program is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

# shellcheck source=wayland-session-env.sh
. "$(dirname "$0")/wayland-session-env.sh"
private_wayland_session "$dir" "$data_home"
if [ -n "$fractional" ]; then
  export GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$dir/config"
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
  printf '[org/gnome/mutter]\nexperimental-features=[%s]\n' "'scale-monitor-framebuffer'" \
    >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
fi

stack_processes wayland-stack "$dir"
if [ "$compositor" = gnome-shell ]; then
  start_stand_in_system_bus
fi
start_bus_and_pipewire

"$compositor" --headless --wayland --no-x11 "${mutter_args[@]}" >"$dir/logs/$compositor.log" 2>&1 </dev/null &
pids+=($!)
echo $! >"$dir/mutter.pid"
screencast_up() {
  kill -0 "${pids[-1]}" || return 2
  gdbus introspect --session --dest org.gnome.Mutter.ScreenCast \
    --object-path /org/gnome/Mutter/ScreenCast >/dev/null 2>&1 &&
    test -S "$dir/run/wayland-0"
}
shell_up() {
  screencast_up && gdbus introspect --session --dest org.gnome.Shell.Introspect \
    --object-path /org/gnome/Shell/Introspect >/dev/null 2>&1
}
if [ "$compositor" = gnome-shell ]; then
  wait_for 60 shell_up || fail "gnome-shell did not come up"
else
  wait_for 20 screencast_up || fail "mutter did not come up"
fi

serve_until_input_closes XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY \
  XDG_SESSION_TYPE XDG_CURRENT_DESKTOP GSETTINGS_BACKEND XDG_DATA_HOME XDG_DESKTOP_PORTAL_DIR
