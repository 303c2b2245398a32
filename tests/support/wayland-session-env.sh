# Sourced by tests/support/wayland-stack.sh and scripts/make-screencast-fixture.sh.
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
