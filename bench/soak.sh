#!/usr/bin/env bash
# Soak: a 1920x1080 30 fps session recording (system audio and microphone)
# for MINUTES minutes on a private Xvfb and PulseAudio, while a window keeps
# changing colour ten times a second, a quiet tone plays into the microphone
# source and a window flashes with a click (a tone burst) near the start and
# near the end; paused twice. Prints the process's memory (RSS, and its peak)
# and CPU over time, the memory at 1 and 10 minutes and at the end, dropped
# frames, the file's video and audio lengths, and the offset between each
# click and its flash in the file.
# Targets: memory growth under 5 MB after the first minute; at most 0.5 %
# dropped; audio and video lengths within one frame; the offset at the end
# within 20 ms of the offset at the start.
# Usage: bench/soak.sh [build-dir] [minutes]   (30 minutes by default)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
MINUTES="${2:-30}"
if [ -z "${VIREO_SOAK_ENV:-}" ]; then
  VIREO_SOAK_ENV=1 exec "$ROOT/scripts/with-test-env.sh" "$0" "$BUILD" "$MINUTES"
fi
VIREO="$BUILD/vireo"
TOOLS="$BUILD/tests"
for tool in "$VIREO" "$TOOLS/color_windows" "$TOOLS/flash_click"; do
  [ -x "$tool" ] || { echo "missing $tool: build vireo, color_windows and flash_click" >&2; exit 1; }
done
for tool in ffmpeg ffprobe pactl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
pids=()
modules=()
cleanup() {
  exec 3>&- 4>&- 5>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for m in "${modules[@]}"; do pactl unload-module "$m" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The microphone: the monitor of a sink that plays a quiet 440 Hz tone.
modules+=("$(pactl load-module module-null-sink sink_name=soak_tone rate=48000 format=float32le channels=2)")
modules+=("$(pactl load-module module-sine sink=soak_tone frequency=440)")
pactl set-sink-volume soak_tone 30%

mkfifo "$WORK/windows.in" "$WORK/vireo.in"
"$TOOLS/color_windows" o,1200,100,480,270,ff0000 <"$WORK/windows.in" >"$WORK/windows.out" 2>&1 &
pids+=($!)
exec 3>"$WORK/windows.in"
"$VIREO" <"$WORK/vireo.in" >"$WORK/events" 2>"$WORK/diag" &
VPID=$!
pids+=($VPID)
exec 4>"$WORK/vireo.in"
OUT="$WORK/soak.mp4"
echo "{\"cmd\":\"start\",\"out\":\"$OUT\",\"fps\":30,\"systemAudio\":true,\"microphone\":true,\"micDeviceId\":\"soak_tone.monitor\"}" >&4
for _ in $(seq 1 200); do grep -q '"started"' "$WORK/events" && break; sleep 0.1; done
grep -q '"started"' "$WORK/events" || { echo "no started event"; cat "$WORK/events" "$WORK/diag"; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' "/proc/$VPID/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$VPID/status"; }
cpu() { awk '{print ($14 + $15) / 100}' "/proc/$VPID/stat"; }
flash() {
  "$TOOLS/flash_click" 100 100 200 200 <"$WORK/flash.in" >"$WORK/flash.out" 2>&1 &
  local fpid=$!
  exec 5>"$WORK/flash.in"
  for _ in $(seq 1 100); do grep -q ready "$WORK/flash.out" && break; sleep 0.1; done
  sleep 1
  echo go >&5
  for _ in $(seq 1 100); do grep -q flashed "$WORK/flash.out" && break; sleep 0.1; done
  sleep 2
  exec 5>&-
  wait "$fpid" || true
}
mkfifo "$WORK/flash.in"

TOTAL=$((MINUTES * 60))
PAUSE1=$((TOTAL / 3))
PAUSE2=$((2 * TOTAL / 3))
n=0
start=$(date +%s)
declare -A mem
printf '%8s %10s %10s %8s\n' seconds rss_kb peak_kb cpu_s
next_report=0
flashed_start=0
while :; do
  now=$(( $(date +%s) - start ))
  [ "$now" -ge "$TOTAL" ] && break
  if [ "$flashed_start" = 0 ] && [ "$now" -ge 5 ]; then flash; flashed_start=1; continue; fi
  if [ "$now" -ge $((TOTAL - 20)) ] && [ "$flashed_start" = 1 ]; then flash; flashed_start=2; continue; fi
  if [ "$now" = "$PAUSE1" ] || [ "$now" = "$PAUSE2" ]; then
    echo '{"cmd":"pause"}' >&4; sleep 5; echo '{"cmd":"resume"}' >&4
    sleep 1
    continue
  fi
  echo "color 0 $([ $((n % 2)) = 0 ] && echo 00ff00 || echo ff00ff)" >&3
  n=$((n + 1))
  if [ "$now" -ge "$next_report" ]; then
    printf '%8d %10s %10s %8s\n' "$now" "$(rss)" "$(hwm)" "$(cpu)"
    next_report=$((now + 30))
  fi
  [ "$now" -ge 60 ] && [ -z "${mem[1]:-}" ] && mem[1]=$(hwm)
  [ "$now" -ge 600 ] && [ -z "${mem[10]:-}" ] && mem[10]=$(hwm)
  sleep 0.1
done
echo '{"cmd":"status"}' >&4
sleep 1
mem[end]=$(hwm)
cpu_end=$(cpu)
echo '{"cmd":"stop"}' >&4
exec 4>&-
for _ in $(seq 1 1200); do kill -0 "$VPID" 2>/dev/null || break; sleep 0.1; done
wait "$VPID" && code=0 || code=$?

status=$(grep '"event":"status"' "$WORK/events" | tail -1)
stopped=$(grep '"event":"stopped"' "$WORK/events" | tail -1)
field() { echo "$1" | sed -n "s/.*\"$2\":\([^,}]*\).*/\1/p"; }
frames=$(field "$stopped" frames)
dropped=$(field "$status" dropped)
vdur=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$OUT")
adur=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 "$OUT")

# A flash: the first frame whose window area turns white; a click: the end
# of "silence" below 0.5 (the quiet tone stays under it). Both searched in
# the stretch of the file where they were played.
flash_at() {  # from seconds, length
  ffmpeg -nostdin -v error -copyts -ss "$1" -t "$2" -i "$OUT" -an \
    -vf "crop=200:200:100:100,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-" -f null - 2>/dev/null |
    awk '/pts_time/ {split($0, a, "pts_time:"); t = a[2]} /YAVG/ {split($0, b, "="); if (b[2] > 128) {print t; exit}}'
}
click_at() {
  ffmpeg -nostdin -v info -copyts -ss "$1" -t "$2" -i "$OUT" -vn -ac 1 -af "silencedetect=noise=0.5:d=0.5" -f null - 2>&1 |
    awk '/silence_end/ {split($0, a, "silence_end: "); split(a[2], b, " "); print b[1]; exit}'
}
offsets=()
for from in 0 "$(awk -v d="$vdur" 'BEGIN {print d - 40}')"; do
  f=$(flash_at "$from" 40); c=$(click_at "$from" 40)
  if [ -n "$f" ] && [ -n "$c" ]; then
    offsets+=("$(awk -v f="$f" -v c="$c" 'BEGIN {printf "%.1f", (c - f) * 1000}')")
  else
    offsets+=("none")
  fi
done

echo "exit code: $code"
echo "stopped: $stopped"
echo "peak memory: 1 min ${mem[1]:-?} kB, 10 min ${mem[10]:-n/a} kB, end (${MINUTES} min) ${mem[end]} kB"
if [ -n "${mem[1]:-}" ]; then echo "growth after the first minute: $(( (mem[end] - mem[1]) / 1024 )) MB (target < 5)"; fi
echo "cpu: ${cpu_end} s over ${TOTAL} s"
echo "frames: $frames, dropped: $dropped ($(awk -v d="$dropped" -v f="$frames" 'BEGIN {printf "%.3f", f ? 100 * d / (d + f) : 0}') %, target <= 0.5)"
echo "video: ${vdur} s, audio: ${adur} s (difference $(awk -v v="$vdur" -v a="$adur" 'BEGIN {printf "%.1f", (a - v) * 1000}') ms, one frame = 33.3 ms)"
echo "click - flash offset: start ${offsets[0]} ms, end ${offsets[1]} ms (target: end within 20 ms of start)"
