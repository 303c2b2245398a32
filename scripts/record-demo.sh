#!/usr/bin/env bash
# Records a few seconds of the current X display with vireo while a clock
# ticks in a window, the pointer circles and (when PulseAudio answers) a tone
# plays into the default sink; then prints where the files are and what
# ffprobe says about the recording.
#   scripts/record-demo.sh [seconds]     (needs $DISPLAY; see scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
vireo="$PWD/build/vireo"
out_dir="${VIREO_DEMO_DIR:-$PWD/out/demo}"
mkdir -p "$out_dir"
out="$out_dir/demo.mp4"
cursor_out="$out_dir/demo.cursor.json"
cursors_dir="$out_dir/demo-cursors"

helpers=()
sine_module=""
cleanup() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$sine_module" ]; then pactl unload-module "$sine_module" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Something that changes on screen: a clock that redraws every second.
xclock -update 1 -geometry 300x300+200+150 >/dev/null 2>&1 &
helpers+=($!)
audio=false
if pactl info >/dev/null 2>&1; then
  sine_module=$(pactl load-module module-sine frequency=440)
  audio=true
fi
sleep 1

coproc VIREO { exec "$vireo" 2>"$out_dir/vireo.log"; }
send() { printf '%s\n' "$1" >&"${VIREO[1]}"; }
# Prints the first event line whose "event" is $1 (or an error) and returns.
wait_for() {
  local line
  while IFS= read -r line <&"${VIREO[0]}"; do
    echo "  $line"
    case "$line" in
      *"\"event\":\"$1\""*) return 0 ;;
      *"\"event\":\"error\""*"\"fatal\":true"*) return 1 ;;
    esac
  done
  return 1
}

echo "recording $seconds s of $DISPLAY (system audio: $audio)"
send "{\"cmd\":\"start\",\"out\":\"$out\",\"cursorOut\":\"$cursor_out\",\"cursorsDir\":\"$cursors_dir\",\"fps\":30,\"systemAudio\":$audio}"
wait_for started

# The pointer circles over the clock while the recording runs.
end=$((SECONDS + seconds))
i=0
while [ "$SECONDS" -lt "$end" ]; do
  x=$(awk -v i="$i" 'BEGIN { printf "%d", 350 + 120 * cos(i / 3) }')
  y=$(awk -v i="$i" 'BEGIN { printf "%d", 300 + 120 * sin(i / 3) }')
  "$vireo" --cursor-warp "$x" "$y" >/dev/null || true
  i=$((i + 1))
done

send '{"cmd":"stop"}'
wait_for stopped || true
wait "$VIREO_PID" || echo "vireo exited with $?"

echo
echo "video:      $out"
echo "cursor log: $cursor_out"
echo "ffprobe:"
ffprobe -v error -show_entries format=duration,size:stream=index,codec_type,codec_name,width,height,avg_frame_rate,channels,sample_rate,duration \
  -of compact "$out"
