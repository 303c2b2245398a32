#!/usr/bin/env bash
# How the live writer's x264 settings spend the cores: the frames of a
# recording (decoded once to raw YUV in memory) encoded by libx264 through
# ffmpeg with the live writer's settings, once per threading choice. Prints
# the wall time (frames per second the encoder keeps up with, which decides
# drops), the CPU seconds (user + system), peak RSS, and how many frames a
# packet trails its picture (frame threads hold back one per extra thread,
# which delays a still screen's rare repeats).
# Usage: bench/encoder_threads_bench.sh <recording.mp4> [fps] [bitrate]
set -euo pipefail
IN="${1:?a recording to take the frames from}"
FPS="${2:-60}"
for tool in ffmpeg ffprobe; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }
IFS=x read -r W H < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "$IN")
# shellcheck source=live_encoder.sh
. "$(dirname "$0")/live_encoder.sh"
BITRATE="${3:-$(live_bitrate "$W" "$H" "$FPS")}"

WORK="$(mktemp -d "${TMPDIR_BENCH:-/dev/shm}/encoder-threads.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
ffmpeg -nostdin -v error -i "$IN" -vsync passthrough -f rawvideo -pix_fmt yuv420p "$WORK/frames.yuv"
FRAMES=$(( $(stat -c %s "$WORK/frames.yuv") / (W * H * 3 / 2) ))
echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg); ${W}x${H}, ${FRAMES} frames, ${BITRATE} bit/s"

COMMON="cabac=1:scenecut=0:force-cfr=1"
run() {  # label threads x264-params
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" ffmpeg -nostdin -v error -y \
    -f rawvideo -pix_fmt yuv420p -video_size "${W}x${H}" -framerate "$FPS" -i "$WORK/frames.yuv" \
    -c:v libx264 -preset superfast -profile:v high -threads "$2" -x264-params "$3" \
    -bf 0 -g "$FPS" -b:v "$BITRATE" -f null -
  read -r wall user sys rss < "$WORK/time"
  awk -v l="$1" -v n="$FRAMES" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" 'BEGIN {
    printf "  %-34s wall %6.2f s  %6.1f fps  cpu %6.2f s  %5.2f ms/frame  rss %4.0f MiB\n", l, w, n / w, u + s, 1000 * (u + s) / n, r / 1024 }'
}
CORES=$(nproc)
run "sliced, $CORES threads (live, over 1080p60)" "$CORES" "$COMMON:sliced-threads=1:sync-lookahead=0"
run "sliced, $((CORES + 1)) threads" "$((CORES + 1))" "$COMMON:sliced-threads=1:sync-lookahead=0"
run "frames, $CORES threads (trails $((CORES - 1)))" "$CORES" "$COMMON:sliced-threads=0:sync-lookahead=0:rc-lookahead=0"
run "frames, auto threads" 0 "$COMMON:sliced-threads=0:sync-lookahead=0:rc-lookahead=0"
run "one thread (live, up to 1080p60)" 1 "$COMMON:sliced-threads=1:sync-lookahead=0"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
