#!/usr/bin/env bash
# Which x264 settings keep quality on content a recording meets beyond text
# and UI: natural motion. Generated clips (a video playing in a window over a
# still desktop, a slow zoom that moves every pixel by fractions of one, a
# window dragged) are encoded by libx264 through ffmpeg with the live
# writer's settings (bench/live_encoder.sh) and each candidate change on top,
# at the same bit rate, and compared with the clip: PSNR-Y, SSIM (all planes),
# size and CPU seconds. The hints need the program itself
# (bench/capture_bench.sh); here every block is analysed, which is what
# changed blocks get anyway.
# Usage: bench/x264_settings_bench.sh [WxH] [frames]
set -euo pipefail
SIZE="${1:-1920x1080}"
FRAMES="${2:-180}"
FPS=60
IFS=x read -r W H <<<"$SIZE"
for tool in ffmpeg; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }
# shellcheck source=live_encoder.sh
. "$(dirname "$0")/live_encoder.sh"
BITRATE="$(live_bitrate "$W" "$H" "$FPS")"
THREADS="$(live_threads "$W" "$H" "$FPS")"
WORK="$(mktemp -d "${TMPDIR_BENCH:-/dev/shm}/x264-settings.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

HW=$((W / 2)); HH=$((H / 2))
DESK="color=c=0x2b3a55:s=${W}x${H}:r=$FPS"
declare -A CLIPS=(
  [video-in-window]="$DESK[d];mandelbrot=s=${HW}x${HH}:r=$FPS[v];[d][v]overlay=x=$((W / 4)):y=$((H / 4))"
  [slow-zoom]="mandelbrot=s=${W}x${H}:r=1,trim=end_frame=1,loop=-1:1,zoompan=z='1+on*0.0008':d=1:s=${W}x${H}:fps=$FPS"
  [window-dragged]="$DESK[d];testsrc2=s=${HW}x${HH}:r=$FPS,trim=end_frame=1,loop=-1:1[w];[d][w]overlay=x='40+n*7':y='60+n*3'"
)
for clip in "${!CLIPS[@]}"; do
  ffmpeg -nostdin -v error -f lavfi -i "${CLIPS[$clip]}" -frames:v "$FRAMES" -pix_fmt yuv420p -f rawvideo "$WORK/$clip.yuv"
done
echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg); ${W}x${H}@$FPS, $FRAMES frames, $BITRATE bit/s, $THREADS thread(s)"

VARIANTS=("today:" "aq-mode=0:aq-mode=0" "weightp=0:weightp=0" "subme=0:subme=0" "no-deblock:no-deblock=1"
  "the four:aq-mode=0:weightp=0:subme=0:no-deblock=1" "weightp=0+aq-mode=0:weightp=0:aq-mode=0")
for clip in $(printf '%s\n' "${!CLIPS[@]}" | sort); do
  for v in "${VARIANTS[@]}"; do
    label="${v%%:*}"; extra="${v#*:}"
    params="$LIVE_X264_PARAMS${extra:+:$extra}"
    /usr/bin/time -f "%U %S" -o "$WORK/time" ffmpeg -nostdin -v error -y \
      -f rawvideo -pix_fmt yuv420p -video_size "$SIZE" -framerate "$FPS" -i "$WORK/$clip.yuv" \
      -c:v libx264 -preset superfast -profile:v high -threads "$THREADS" -x264-params "$params" \
      -bf 0 -g "$FPS" -b:v "$BITRATE" "$WORK/out.mp4"
    read -r user sys < "$WORK/time"
    quality=$(ffmpeg -nostdin -i "$WORK/out.mp4" -f rawvideo -pix_fmt yuv420p -video_size "$SIZE" -framerate "$FPS" \
      -i "$WORK/$clip.yuv" -lavfi "[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr;[b][d]ssim" -f null - 2>&1 |
      awk '/PSNR/ { for (i = 1; i <= NF; i++) if ($i ~ /^y:/) { sub("y:", "", $i); p = $i } }
           /SSIM/ { for (i = 1; i <= NF; i++) if ($i ~ /^All:/) { sub("All:", "", $i); s = $i } }
           END { printf "PSNR-Y %6.2f dB  SSIM %.5f", p, s }')
    awk -v c="$clip" -v l="$label" -v u="$user" -v s="$sys" -v b="$(stat -c %s "$WORK/out.mp4")" -v q="$quality" 'BEGIN {
      printf "  %-16s %-22s cpu %6.2f s  size %6.2f MB  %s\n", c, l, u + s, b / 1e6, q }'
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
