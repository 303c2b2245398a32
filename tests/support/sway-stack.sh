#!/usr/bin/env bash
# A private wlroots Wayland desktop for tests: a session bus, PipeWire with
# its session manager, a headless sway with two outputs, and
# xdg-desktop-portal-wlr, all inside one folder.
#
#   sway-stack.sh DIR CHOSEN_OUTPUT [SHIM] [SECOND_MODE]
#
# Outputs: HEADLESS-1 1280x720 at 0,0 and HEADLESS-2 SECOND_MODE (1024x768
# by default; 1280x720 gives two monitors alike) at 1280,0. The
# portal's chooser is non-interactive: it appends a line to DIR/chooser.log
# and answers CHOSEN_OUTPUT. SHIM, when given, is preloaded into the portal
# backend (tests/tools/preload: a DMA-BUF format for a machine without a GPU).
# sway refuses to run as root, so as root it runs as `nobody` with a runtime
# folder of its own, whose socket is linked into DIR/run.
#
# DIR/sway.pid holds the compositor's process id (a test may kill it). Once
# the portal answers it writes DIR/env (as wayland-stack.sh does) and prints
# "ready". It runs until its standard input closes or it gets SIGTERM/SIGINT,
# and ends the processes it started, by their ids, compositor first. Exit
# status 1 when the stack does not come up within 20 s (logs in DIR/logs).
set -u

if [ $# -lt 2 ]; then
  echo "usage: sway-stack.sh DIR CHOSEN_OUTPUT [SHIM] [SECOND_MODE]" >&2
  exit 64
fi
dir=$(realpath -m "$1")
chosen=$2
shim=${3:-}
second_mode=${4:-1024x768}

for program in dbus-daemon pipewire wireplumber sway gdbus setpriv /usr/libexec/xdg-desktop-portal-wlr; do
  if ! command -v "$program" >/dev/null; then
    echo "sway-stack: $program is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

# shellcheck source=wayland-session-env.sh
. "$(dirname "$0")/wayland-session-env.sh"
private_wayland_session "$dir" "$dir/data" wlr.portal
export XDG_CURRENT_DESKTOP=sway
export XDG_CONFIG_HOME="$dir/config"

stack_processes sway-stack "$dir"
sway_run=
stack_cleanup() {  # sway's own log, kept with the others
  [ -n "$sway_run" ] && cp "$sway_run/sway.log" "$dir/logs/" 2>/dev/null && rm -rf "$sway_run"
}

# The chooser: counts its dialogs and names the output.
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
cat >"$dir/chooser.sh" <<CHOOSER
#!/bin/sh
echo asked >>"$dir/chooser.log"
echo $chosen
CHOOSER
chmod +x "$dir/chooser.sh"
cat >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" <<CONFIG
[screencast]
chooser_type=simple
chooser_cmd=$dir/chooser.sh
CONFIG

start_bus_and_pipewire

run_as=()
if [ "$(id -u)" = 0 ]; then
  run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  sway_run=$(mktemp -d /tmp/vireo-sway.XXXXXX)
  chown 65534:65534 "$sway_run"
  chmod 0700 "$sway_run"
else
  sway_run="$dir/sway-run"
  mkdir -p "$sway_run"
  chmod 0700 "$sway_run"
fi
cat >"$sway_run/sway.conf" <<CONF
xwayland disable
output HEADLESS-1 mode 1280x720 position 0 0
output HEADLESS-2 mode $second_mode position 1280 0
CONF
chmod a+r "$sway_run/sway.conf"
env -i PATH="$PATH" HOME="$sway_run" XDG_RUNTIME_DIR="$sway_run" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=2 \
  "${run_as[@]}" sway -c "$sway_run/sway.conf" >"$sway_run/sway.log" 2>&1 </dev/null &
pids+=($!)
echo $! >"$dir/sway.pid"
sway_socket() {  # the socket sway chose (it starts at wayland-1)
  local s
  for s in "$sway_run"/wayland-[0-9]*; do
    [ -S "$s" ] && echo "$s" && return 0
  done
  return 1
}
sway_up() {
  kill -0 "${pids[-1]}" || return 2
  sway_socket
}
wait_for 20 sway_up || fail "sway did not come up"
ln -sf "$(sway_socket)" "$dir/run/wayland-0"

# The backend before anything activates it, so that only it gets the shim.
LD_PRELOAD="$shim" /usr/libexec/xdg-desktop-portal-wlr -l INFO >"$dir/logs/portal-wlr.log" 2>&1 </dev/null &
pids+=($!)
portal_up() {
  kill -0 "${pids[-1]}" || return 2
  gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version
}
wait_for 20 portal_up || fail "the ScreenCast portal did not come up"

serve_until_input_closes XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY \
  XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_DATA_HOME XDG_DESKTOP_PORTAL_DIR XDG_CONFIG_HOME
