#!/usr/bin/env bash
# The `desktop` mode of bench/wayland_capture_bench.sh (see there): vireo
# recording a headless mutter through the real portal and PipeWire.
# Usage: scripts/with-test-env.sh bench/wayland_desktop_bench.sh [build-dir] [seconds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_RUN="${2:-20}"
W=1280
H=720
FPS=60
FIXTURE="$ROOT/tests/fixtures/screencast"
for tool in "$BUILD/vireo" "$BUILD/bench/wl_scroll_client"; do
  [ -x "$tool" ] || { echo "missing $tool: build the vireo and wl_scroll_client targets" >&2; exit 1; }
done
for tool in mutter ffprobe /usr/bin/python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
pids=()
cleanup() {
  exec 3>&-  # the stack ends its own processes when its input closes
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/data/flatpak/db" "$WORK/state/vireo"
cp "$FIXTURE/screencast" "$WORK/data/flatpak/db/screencast"
mkfifo "$WORK/stack.in"
"$ROOT/tests/support/wayland-stack.sh" "$WORK/stack" --data-home "$WORK/data" -- --virtual-monitor "${W}x${H}" \
  <"$WORK/stack.in" >"$WORK/stack.out" 2>"$WORK/stack.err" &
pids+=($!)
exec 3>"$WORK/stack.in"
for _ in $(seq 1 400); do grep -q ready "$WORK/stack.out" && break; sleep 0.1; done
grep -q ready "$WORK/stack.out" || { echo "the desktop did not start: $(cat "$WORK/stack.err")" >&2; exit 1; }
set -a
. "$WORK/stack/env"
set +a
export XDG_STATE_HOME="$WORK/state"
mutter_pid=$(cat "$WORK/stack/mutter.pid")

display=$("$BUILD/vireo" --probe 3>&- | /usr/bin/python3 -c '
import json, sys
print(next(d["id"] for d in json.load(sys.stdin)["displays"] if d["main"]))')
echo "{\"$display\": \"$(cat "$FIXTURE/token-0")\"}" >"$XDG_STATE_HOME/vireo/screencast.json"

# The X11 benchmark's scrolling page, drawn by its Wayland twin for both
# phases (mutter alone, then with vireo recording). Children must not hold
# the stack's input open: 3>&-.
"$BUILD/bench/wl_scroll_client" $((2 * SECONDS_RUN + 10)) >"$WORK/anim.log" 2>&1 3>&- &
pids+=($!)
sleep 2

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
before=$(ticks "$mutter_pid")
sleep "$SECONDS_RUN"
alone=$(( $(ticks "$mutter_pid") - before ))

before=$(ticks "$mutter_pid")
{
  echo "{\"cmd\":\"start\",\"out\":\"$WORK/out.mp4\",\"fps\":$FPS}"
  sleep "$SECONDS_RUN"
  echo '{"cmd":"stop"}'
} | VIREO_PIPEWIRE_STATS="$WORK/pipewire.stats" /usr/bin/time -f "%U %S %M" -o "$WORK/time" "$BUILD/vireo" \
  >"$WORK/events" 2>"$WORK/vireo.log" 3>&-
recording=$(( $(ticks "$mutter_pid") - before ))

grep -q '"stopped"' "$WORK/events" || { echo "vireo did not record: $(cat "$WORK/events" "$WORK/vireo.log")" >&2; exit 1; }
stopped=$(grep '"stopped"' "$WORK/events")
frames=$(echo "$stopped" | sed -n 's/.*"frames":\([0-9]*\).*/\1/p')
dropped=$(echo "$stopped" | sed -n 's/.*"dropped":\([0-9]*\).*/\1/p')
recorded=$(echo "$stopped" | sed -n 's/.*"durationMs":\([0-9.]*\).*/\1/p')
read -r _ buffers _ frames_in _ delivered _ kept _ pool _ nudges <"$WORK/pipewire.stats"
read -r user sys rss <"$WORK/time"
packets=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$WORK/out.mp4")

echo "machine: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wayland desktop capture: headless mutter ${W}x${H}, bench/wl_scroll_client, vireo at ${FPS} fps for ${SECONDS_RUN} s"
echo "  frames PipeWire delivered: $delivered new pictures (buffers $buffers, with pixels $frames_in; the rest cursor-only or the same picture again)"
echo "  frames written: $frames (packets in the file: $packets), dropped: $dropped, in ${recorded} ms recorded"
awk -v d="$delivered" -v f="$frames" 'BEGIN { if (d > 0) printf "  written / delivered: %.1f %%\n", 100 * f / d }'
echo "  read in place (no copy): $kept of the producer's $pool buffers' frames; first-picture requests: $nudges"
awk -v u="$user" -v s="$sys" -v f="$frames" -v r="$rss" 'BEGIN {
  printf "  vireo CPU: %.2f s (user %.2f, system %.2f), %.2f ms per written frame, peak RSS %.0f MB\n",
         u + s, u, s, (f > 0 ? 1000 * (u + s) / f : 0), r / 1024 }'
awk -v a="$alone" -v r="$recording" -v hz="$HZ" -v t="$SECONDS_RUN" 'BEGIN {
  printf "  mutter CPU: %.0f %% of a core alone, %.0f %% while vireo records\n", 100 * a / hz / t, 100 * r / hz / t }'

exec 3>&-
wait "${pids[0]}" 2>/dev/null || true
if [ -x "$BUILD/bench/capture_bench" ] && [ -x "$BUILD/bench/scroll_client" ]; then
  per_frame() {  # the X11 scrolling case's CPU per written frame at frame rate $1
    "$ROOT/bench/capture_bench.sh" "$BUILD" "$SECONDS_RUN" "${W}x${H}" "$1" scroll |
      awk '/cpu per written frame/ { print $(NF - 1) }'
  }
  echo "  X11 path at ${W}x${H} (bench/capture_bench.sh, the same page scrolling):"
  echo "    at ${FPS} fps: $(per_frame "$FPS") ms per written frame"
  # Mutter hands on fewer frames a second than the page scrolls, so each
  # carries more motion to encode; the X11 path at the same rate sees the same.
  rate=$(awk -v f="$frames" -v ms="$recorded" 'BEGIN { r = (ms > 0 ? int(1000 * f / ms + 0.5) : 0); print (r < 1 ? 1 : r) }')
  echo "    at ${rate} fps (the rate mutter delivered): $(per_frame "$rate") ms per written frame"
else
  echo "  X11 figure: build the capture_bench and scroll_client targets"
fi
