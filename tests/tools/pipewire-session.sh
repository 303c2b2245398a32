#!/bin/sh
# PipeWire as desktops run it: the daemon, its session manager and its
# PulseAudio server, on a private session bus (run under dbus-run-session)
# and in $XDG_RUNTIME_DIR. Runs until its standard input closes, then stops
# all three.
pipewire &
pids=$!
# The session manager and the PulseAudio server connect to the daemon's socket.
for _ in $(seq 1 100); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.05
done
wireplumber &
pids="$pids $!"
pipewire-pulse &
pids="$pids $!"
cat >/dev/null
kill $pids 2>/dev/null
wait
