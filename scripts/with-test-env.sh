#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) and a private PulseAudio
# daemon whose default sink is a null sink, then stops both.
#   scripts/with-test-env.sh <command> [args...]
set -euo pipefail

runtime=$(mktemp -d /tmp/vireo-env-XXXXXX)
xvfb_pid=""
pulse_pid=""
cleanup() {
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the descriptor.
Xvfb -displayfd 1 -screen 0 "${VIREO_SCREEN:-1920x1080x24}" -nolisten tcp -noreset \
  +extension RANDR +extension Composite +extension DAMAGE +extension XFIXES \
  +extension MIT-SHM +extension XTEST >"$runtime/display" 2>"$runtime/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$runtime/display" ] && break
  sleep 0.1
done
if [ ! -s "$runtime/display" ]; then
  echo "with-test-env: Xvfb did not start" >&2
  cat "$runtime/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$runtime/display" | tr -d '[:space:]')"

if command -v pulseaudio >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$runtime/xdg"
  mkdir -p "$XDG_RUNTIME_DIR/pulse"
  chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disable-shm=yes \
    --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native auth-anonymous=1" \
    --load="module-null-sink sink_name=vireo_null" \
    --load="module-null-source source_name=vireo_mic" \
    >"$runtime/pulse.log" 2>&1 &
  pulse_pid=$!
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "with-test-env: PulseAudio did not start" >&2
    cat "$runtime/pulse.log" >&2
    exit 1
  fi
  pactl set-default-sink vireo_null >/dev/null
  pactl set-default-source vireo_mic >/dev/null 2>&1 || true
fi

"$@"
