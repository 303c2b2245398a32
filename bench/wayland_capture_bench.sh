#!/usr/bin/env bash
# The Wayland capture path's consumer side: SECONDS seconds of a 1280x720
# picture that changes on every tick of a 60 Hz PipeWire producer
# (tests/tools/pw_test_producer --page 1: the X11 benchmark's scrolling page
# one step further each tick, cursor metadata on every buffer), handed to
# vireo by the stand-in ScreenCast portal on a private bus, recorded at 60 fps.
# No compositor draws anything, so the figures are vireo's own cost: frames
# the producer sent, frames written and dropped, how many went on without a
# copy, and vireo's CPU per written frame beside the X11 path's on the same
# page at the same size and rate (bench/capture_bench.sh, its scrolling case).
# Runs under scripts/with-test-env.sh (an X display for nothing but the
# session's permission check, PulseAudio).
#
# With `desktop` as the third argument it measures the whole desktop path
# instead: a private headless mutter with one 1280x720 virtual monitor, the
# real portal (permission from tests/fixtures/screencast), PipeWire and
# WirePlumber (tests/support/wayland-stack.sh), and bench/wl_scroll_client
# scrolling the X11 benchmark's page at the compositor's 60 Hz. It prints
# the new pictures PipeWire delivered to vireo, frames written and dropped,
# vireo's CPU per written frame beside the X11 path's on the same page at the
# same size (bench/capture_bench.sh, its scrolling case), and mutter's CPU
# share without and with vireo recording.
#
# In the producer mode it also prints how often the producer's buffer
# numbers jumped (buffers PipeWire dropped for a late consumer: the next
# frame is then compared everywhere) and what the once-a-second whole frame
# costs at this size (bench/wayland_heal_bench).
#
# In the producer mode WxH sets the picture's size (the page stays 960x540,
# so a larger picture changes a smaller share of it), `nodamage` makes the
# producer send no damage metadata (vireo then finds the changed rows
# itself), and `full` makes the page fill the whole picture (every pixel
# changes every frame). Beside vireo's CPU the floor: x264 alone on the
# recorded frames with the live writer's settings; what vireo spends beyond
# it is the capture side's cost (cropping, change finding, conversion).
# Usage: scripts/with-test-env.sh bench/wayland_capture_bench.sh [build-dir] [seconds] [producer|desktop] [WxH] [nodamage] [full]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_RUN="${2:-20}"
MODE="${3:-producer}"
SIZE="${4:-1280x720}"
DAMAGE=1
FULL=0
for flag in "${@:5}"; do
  case "$flag" in
    nodamage) DAMAGE=0 ;;
    full) FULL=1 ;;
    *) echo "unknown option $flag" >&2; exit 64 ;;
  esac
done
W="${SIZE%x*}"
H="${SIZE#*x}"
FPS=60
if [ "$MODE" = desktop ]; then
  exec "$ROOT/bench/wayland_desktop_bench.sh" "$BUILD" "$SECONDS_RUN"
fi
for tool in "$BUILD/vireo" "$BUILD/tests/pw_test_producer"; do
  [ -x "$tool" ] || { echo "missing $tool: build the vireo and pw_test_producer targets" >&2; exit 1; }
done
for tool in dbus-daemon pipewire wireplumber weston ffprobe /usr/bin/python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
export XDG_STATE_HOME="$WORK/state"
export WAYLAND_DISPLAY=wayland-bench
# A bus that starts no services, so the desktop's own portal cannot take the name.
cat >"$WORK/bus.conf" <<CONF
<busconfig><type>session</type><listen>$DBUS_SESSION_BUS_ADDRESS</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --nopidfile --config-file="$WORK/bus.conf" >"$WORK/dbus.log" 2>&1 &
pids+=($!)
pipewire >"$WORK/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$WORK/wireplumber.log" 2>&1 &
pids+=($!)
weston --backend=headless-backend.so --socket=$WAYLAND_DISPLAY --width=$W --height=$H --idle-time=0 \
  >"$WORK/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && break; sleep 0.05; done

"$BUILD/tests/pw_test_producer" --width $W --height $H --fps $FPS --page 1 --page-full $FULL --damage $DAMAGE \
  >"$WORK/producer.out" 2>"$WORK/producer.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^node' "$WORK/producer.out" && break; sleep 0.05; done
node=$(awk '/^node/ {print $2; exit}' "$WORK/producer.out")
/usr/bin/python3 "$ROOT/tests/tools/stand_in_portal.py" --node "$node" --position 0,0 --size $W,$H \
  --log "$WORK/portal.log" >"$WORK/portal.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q ready "$WORK/portal.out" && break; sleep 0.05; done

sent_before=$(grep -c '^frame' "$WORK/producer.out" || true)
{
  echo "{\"cmd\":\"start\",\"out\":\"$WORK/out.mp4\",\"fps\":$FPS}"
  sleep "$SECONDS_RUN"
  echo '{"cmd":"stop"}'
} | VIREO_PIPEWIRE_STATS="$WORK/pipewire.stats" /usr/bin/time -f "%U %S %M" -o "$WORK/time" "$BUILD/vireo" \
  >"$WORK/events" 2>"$WORK/vireo.log"
sent=$(( $(grep -c '^frame' "$WORK/producer.out") - sent_before ))

stopped=$(grep '"stopped"' "$WORK/events")
frames=$(echo "$stopped" | sed -n 's/.*"frames":\([0-9]*\).*/\1/p')
dropped=$(echo "$stopped" | sed -n 's/.*"dropped":\([0-9]*\).*/\1/p')
read -r user sys rss <"$WORK/time"
packets=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$WORK/out.mp4")
echo "wayland capture ${W}x${H} @${FPS} fps for ${SECONDS_RUN} s ($([ $FULL = 1 ] && echo "the whole picture changes" || echo "a 960x540 page changes"), damage metadata $([ $DAMAGE = 1 ] && echo sent || echo "not sent"); load before: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  frames the producer sent (whole run): $sent"
read -r _ _ _ _ _ delivered _ kept _ pool _ _ _ damaged _ gaps <"$WORK/pipewire.stats"
echo "  new pictures PipeWire delivered: $delivered, frames written: $frames (packets in the file: $packets), dropped: $dropped"
echo "  read in place (no copy): $kept of $delivered (buffers in memory PipeWire owns are copied; the producer has $pool)"
echo "  frames handed on with the producer's damage: $damaged; gaps in its buffer numbers: $gaps"
awk -v u="$user" -v s="$sys" -v f="$frames" -v r="$rss" 'BEGIN {
  printf "  vireo CPU: %.2f s (user %.2f, system %.2f), %.2f ms per written frame, peak RSS %.0f MB\n",
         u + s, u, s, (f > 0 ? 1000 * (u + s) / f : 0), r / 1024 }'
# The floor: x264 alone on the recorded frames, the live writer's settings.
# shellcheck source=live_encoder.sh
. "$ROOT/bench/live_encoder.sh"
live_floor "$WORK/out.mp4" "$W" "$H" "$FPS" -f "%U %S %M" -o "$WORK/floor.time"
read -r fu fs frss <"$WORK/floor.time"
awk -v u="$user" -v s="$sys" -v fu="$fu" -v fs="$fs" -v p="$packets" -v f="$frames" 'BEGIN {
  printf "  floor (x264 alone on the file'"'"'s %d frames): %.2f s; vireo/floor %.3f\n", p, fu + fs, (fu + fs > 0 ? (u + s) / (fu + fs) : 0)
  if (f > 0) printf "  capture side (vireo minus floor): %.2f ms per written frame\n", 1000 * (u + s - fu - fs) / f }'
if [ -x "$BUILD/bench/capture_bench" ] && [ -x "$BUILD/bench/scroll_client" ]; then
  x11=$("$ROOT/bench/capture_bench.sh" "$BUILD" "$SECONDS_RUN" "${W}x${H}" "$FPS" scroll |
    awk '/cpu per written frame/ { print $(NF - 1) }')
  echo "  X11 path, the same page at ${W}x${H} and ${FPS} fps (bench/capture_bench.sh): $x11 ms per written frame"
fi
# The once-a-second heal (a frame taken whole whatever the damage says) at
# this size, measured on its own (bench/wayland_heal_bench.cpp).
if [ -x "$BUILD/bench/wayland_heal_bench" ]; then
  "$BUILD/bench/wayland_heal_bench" "${W}x${H}" | sed 's/^/  /'
fi
