# Sourced by the desktop stacks (tests/support/*-stack.sh) and
# scripts/make-screencast-fixture.sh.
#   private_wayland_session DIR DATA_HOME [PORTAL...]
# Makes DIR's run/ (XDG_RUNTIME_DIR, mode 0700), portals/ and logs/ folders
# and DATA_HOME (the portal's permission store), and exports what the bus,
# PipeWire, the compositor and the portal of a private GNOME Wayland
# session read. The PORTAL backends (default GNOME's and GTK's, e.g.
# wlr.portal for a wlroots one) are the only ones the portal sees.
private_wayland_session() {
  local dir=$1 data_home=$2 portal
  shift 2
  local portals=("$@")
  [ ${#portals[@]} -eq 0 ] && portals=(gnome.portal gtk.portal)
  mkdir -p "$dir/run" "$dir/portals" "$dir/logs" "$data_home"
  chmod 0700 "$dir/run"
  # Only this desktop's backends: with every installed backend the portal also
  # starts other desktops' ones, which abort without their compositor.
  for portal in "${portals[@]}"; do
    [ -f "/usr/share/xdg-desktop-portal/portals/$portal" ] &&
      cp "/usr/share/xdg-desktop-portal/portals/$portal" "$dir/portals/"
  done
  export XDG_RUNTIME_DIR="$dir/run"
  export PIPEWIRE_RUNTIME_DIR="$dir/run"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
  export WAYLAND_DISPLAY=wayland-0
  export XDG_SESSION_TYPE=wayland
  export XDG_CURRENT_DESKTOP=GNOME
  export GSETTINGS_BACKEND=memory
  export XDG_DATA_HOME="$data_home"
  export XDG_DESKTOP_PORTAL_DIR="$dir/portals"
  # Nothing of the caller's X session: the compositor runs without Xwayland.
  unset DISPLAY
}

# The process bookkeeping the desktop stacks share. After `stack_processes
# NAME DIR`, each started process goes into `pids`; stop_all ends them by id,
# the last started (the compositor, the portal) first and the bus last, then
# calls stack_cleanup when the stack defines one; fail says why on standard
# error and stops.
stack_processes() {
  stack_name=$1
  stack_dir=$2
  pids=()
  reader=
  trap 'stop_all; exit 0' TERM INT HUP
}
stop_all() {
  trap - TERM INT HUP
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
  if declare -F stack_cleanup >/dev/null; then stack_cleanup; fi
}
fail() {
  echo "$stack_name: $1 (logs in $stack_dir/logs)" >&2
  stop_all
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}

# gnome-shell wants a system bus: a stand-in of the stack's own in run/, with
# no services, where anyone may own and call anything.
start_stand_in_system_bus() {
  local dir=$stack_dir
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/run/system_bus" NO_AT_BRIDGE=1 GTK_A11Y=none
  printf '%s\n' "<busconfig><type>system</type><listen>$DBUS_SYSTEM_BUS_ADDRESS</listen><auth>EXTERNAL</auth>" \
    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' \
    '<allow own="*"/></policy></busconfig>' >"$dir/system.conf"
  dbus-daemon --nofork --nopidfile --config-file="$dir/system.conf" >"$dir/logs/system-bus.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for 10 test -S "$dir/run/system_bus" || fail "the system bus did not start"
}

# The session bus, then PipeWire with its session manager, in the stack's run/.
start_bus_and_pipewire() {
  local dir=$stack_dir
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
}

# Writes DIR/env (KEY=VALUE for each named variable), prints "ready", and
# runs until the caller closes our input (or dies, which closes it too);
# then stops the stack.
serve_until_input_closes() {
  local key
  for key in "$@"; do echo "$key=${!key}"; done >"$stack_dir/env"
  echo ready
  # A background job reads /dev/null unless told otherwise.
  cat <&0 >/dev/null &
  reader=$!
  wait "$reader"
  stop_all
}
