#!/usr/bin/env bash
# What the live H.264 encoder costs and keeps, on four kinds of screen
# content drawn by bench/scroll_client on a private Xvfb at 60 fps:
#   scroll  a 960x540 window scrolling a text-like page,
#   typing  one glyph and a blinking caret a frame,
#   full    the page scrolling across the whole screen,
#   video   natural motion: a photo-like picture drifting and zooming by
#           fractions of a pixel in the 960x540 window.
# Each content is recorded three ways, one after the other: vireo as it is
# ("vireo"), vireo with the encoder as it was before it was told which blocks
# stood still ("old": VIREO_X264_PARAMS=hints=0:weightp=1:subme=1:aq-mode=1:deblock=1,
# the old floor), and
# ffmpeg x11grab with libx264's default threads at the same bit rate. Printed
# for each: CPU seconds, ms per written frame, dropped frames, peak RSS, file
# size, and the ratio of vireo's CPU to ffmpeg's. Then vireo and the old
# encoder record the content once more while every 15th frame is kept as it
# was on screen (capture_bench's CAPTURE_BENCH_DUMP), and the frame each
# recording shows at those times is compared with it: PSNR-Y and SSIM-Y
# (ffmpeg's psnr and ssim filters; the screen converted to BT.709 limited
# range by libswscale).
# CANDIDATE="name=value:..." adds a fourth way: vireo with these x264
# parameters over its own (VIREO_X264_PARAMS), in every pass.
# Usage: [CANDIDATE=...] bench/encoder_bench.sh [build-dir] [seconds] [WxH|both] [content...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_RUN="${2:-10}"
SIZE="${3:-1920x1080}"
shift $(($# < 3 ? $# : 3))
CONTENTS=("$@")
[ ${#CONTENTS[@]} -gt 0 ] || CONTENTS=(scroll typing full video)
if [ "$SIZE" = both ]; then
  for size in 1920x1080 2880x1800; do "$0" "$BUILD" "$SECONDS_RUN" "$size" "${CONTENTS[@]}"; done
  exit 0
fi
W="${SIZE%x*}"
H="${SIZE#*x}"
FPS=60
BENCH="$BUILD/bench/capture_bench"
CLIENT="$BUILD/bench/scroll_client"
for tool in "$BENCH" "$CLIENT"; do
  [ -x "$tool" ] || { echo "missing $tool: build the capture_bench and scroll_client targets" >&2; exit 1; }
done
for tool in ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
# shellcheck source=x11_bench_env.sh
. "$ROOT/bench/x11_bench_env.sh"
# shellcheck source=live_encoder.sh
. "$ROOT/bench/live_encoder.sh"
OLD_SETTINGS="hints=0:weightp=1:subme=1:aq-mode=1:deblock=1"
LABELS=(vireo old)
[ -n "${CANDIDATE:-}" ] && LABELS+=(cand)
params_of() {
  case "$1" in
    old) echo "$OLD_SETTINGS" ;;
    cand) echo "$CANDIDATE" ;;
    *) echo "" ;;
  esac
}

# record_vireo CONTENT LABEL X264-PARAMS [DUMP]: one recording while the
# client draws; leaves $WORK/LABEL.{mp4,time,out}.
record_vireo() {
  local content=$1 label=$2 params=$3 dump=${4:-}
  "$CLIENT" "$SECONDS_RUN" "$content" >"$WORK/client.out" &
  local client=$!
  VIREO_X264_PARAMS="$params" CAPTURE_BENCH_DUMP="$dump" \
    /usr/bin/time -v -o "$WORK/$label.time" "$BENCH" "$SECONDS_RUN" "$FPS" "$WORK/$label.mp4" >"$WORK/$label.out"
  wait "$client"
}

# quality FILE DUMP: "PSNR-Y SSIM-Y" of FILE's frames against the screen kept in DUMP.
quality() {
  local file=$1 dump=$2
  ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$file" >"$WORK/decoded.times"
  ffmpeg -nostdin -v fatal -i "$file" -vsync passthrough -f rawvideo -pix_fmt yuv420p - |
    python3 "$ROOT/bench/pick_frames.py" "$W" "$H" "$WORK/decoded.times" "$dump.times" >"$WORK/picked.yuv"
  ffmpeg -nostdin -v info -f rawvideo -pix_fmt yuv420p -video_size "${W}x${H}" -i "$WORK/picked.yuv" \
    -f rawvideo -pix_fmt bgra -video_size "${W}x${H}" -i "$dump" \
    -lavfi "[1:v]scale=out_color_matrix=bt709:out_range=tv:flags=area+full_chroma_inp,format=yuv420p,split[r1][r2];[0:v]split[d1][d2];[d1][r1]psnr;[d2][r2]ssim" \
    -f null - 2>&1 | awk '
      /Parsed_psnr/ { for (i = 1; i <= NF; i++) if ($i ~ /^y:/) { sub(/^y:/, "", $i); psnr = $i } }
      /Parsed_ssim/ { for (i = 1; i <= NF; i++) if ($i ~ /^Y:/) { sub(/^Y:/, "", $i); ssim = $i } }
      END { printf "%s %s\n", (psnr == "" ? "?" : psnr), (ssim == "" ? "?" : ssim) }'
  rm -f "$WORK/picked.yuv"
}

row() {  # label cpu rss written dropped file
  awk -v l="$1" -v c="$2" -v r="$3" -v w="$4" -v d="$5" -v b="$(stat -c %s "$6")" 'BEGIN {
    printf "  %-7s cpu %6.2f s  %6.2f ms/frame  written %4d  dropped %3s  rss %4d MiB  file %6.2f MB\n",
      l, c, (w > 0 ? 1000 * c / w : 0), w, d, r, b / 1e6 }'
}

declare -A CPU  # each way's CPU seconds for the current content
echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg); ${W}x${H} at ${FPS} fps, ${SECONDS_RUN} s each, $(live_bitrate "$W" "$H" "$FPS") bit/s"
for content in "${CONTENTS[@]}"; do
  echo "== $content"
  for label in "${LABELS[@]}"; do record_vireo "$content" "$label" "$(params_of "$label")"; done
  "$CLIENT" "$SECONDS_RUN" "$content" >"$WORK/client.out" &
  client=$!
  ffmpeg_x11grab "$W" "$H" "$FPS" "$SECONDS_RUN" "$WORK/ffmpeg.mp4" "$WORK/ffmpeg.time" -profile:v high
  wait "$client"
  for label in "${LABELS[@]}"; do
    read -r c r < <(measure "$WORK/$label.time")
    read -r _ _ _ written _ dropped _ <"$WORK/$label.out"
    row "$label" "$c" "$r" "$written" "$dropped" "$WORK/$label.mp4"
    CPU[$label]=$c
  done
  read -r c r < <(measure "$WORK/ffmpeg.time")
  row ffmpeg "$c" "$r" "$(frames_in "$WORK/ffmpeg.mp4")" - "$WORK/ffmpeg.mp4"
  awk -v v="${CPU[vireo]}" -v o="${CPU[old]}" -v f="$c" 'BEGIN { printf "  cpu vireo/ffmpeg %.3f  old/ffmpeg %.3f  vireo/old %.3f\n", v / f, o / f, v / o }'
  [ -n "${CANDIDATE:-}" ] && awk -v v="${CPU[cand]}" -v f="$c" 'BEGIN { printf "  cpu cand/ffmpeg %.3f\n", v / f }'
  for label in "${LABELS[@]}"; do
    record_vireo "$content" "q-$label" "$(params_of "$label")" "$WORK/screen.bgra"
    read -r psnr ssim < <(quality "$WORK/q-$label.mp4" "$WORK/screen.bgra")
    printf "  %-7s against the screen (%d frames): PSNR-Y %s dB  SSIM-Y %s  file %s MB\n" "$label" \
      "$(wc -l <"$WORK/screen.bgra.times")" "$psnr" "$ssim" "$(megabytes "$WORK/q-$label.mp4")"
    rm -f "$WORK/screen.bgra" "$WORK/q-$label.mp4"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
