#!/usr/bin/env bash
# Live screen capture of a 1920x1080 (or WxH) Xvfb at 60 fps for SECONDS seconds,
# once while bench/scroll_client scrolls a text-like page in a 960x540
# window at 60 Hz and once on a static screen: vireo's X11 capture stream
# through the recorder and the live writer (bench/capture_bench) against
# `ffmpeg -f x11grab -draw_mouse 0`, once with the live writer's encoder
# settings and once with ffmpeg's default threads (frame threads and x264's
# look-ahead; superfast, no B-frames, 1 s key frames, the same bit rate).
# Prints frames painted and delivered, drops, CPU seconds, peak RSS, the X
# server's CPU seconds during each run (grabbing costs the server too) and
# the ratios. FPS (60 by default) is the recording's frame rate; with `scroll` as
# the fifth argument only vireo's scrolling case runs (`static`: only the
# still screen, vireo and ffmpeg). Beside them the floor:
# the CPU that x264 alone spends on vireo's recorded frames, decoded and fed
# back to the encoder with the same settings (the decoding in a process of
# its own, not counted). WxH `both` runs 1920x1080 and then 2880x1800.
# Usage: [BENCH_KEEP=folder] bench/capture_bench.sh [build-dir] [seconds] [WxH|both] [fps] [scroll|static]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_RUN="${2:-20}"
SIZE="${3:-1920x1080}"
FPS="${4:-60}"
ONLY="${5:-}"
if [ "$SIZE" = both ]; then
  for size in 1920x1080 2880x1800; do "$0" "$BUILD" "$SECONDS_RUN" "$size" "$FPS" "$ONLY"; done
  exit 0
fi
W="${SIZE%x*}"
H="${SIZE#*x}"
BENCH="$BUILD/bench/capture_bench"
SCROLL="$BUILD/bench/scroll_client"
for tool in "$BENCH" "$SCROLL"; do
  [ -x "$tool" ] || { echo "missing $tool: build the capture_bench and scroll_client targets" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "missing ffmpeg" >&2; exit 1; }

WORK="$(mktemp -d)"
# shellcheck source=x11_bench_env.sh
. "$ROOT/bench/x11_bench_env.sh"

# shellcheck source=live_encoder.sh
. "$ROOT/bench/live_encoder.sh"
BITRATE=$(live_bitrate "$W" "$H" "$FPS")
THREADS=$(live_threads "$W" "$H" "$FPS")

run_vireo() {  # scenario
  local painted=""
  if [ "$1" = scroll ]; then
    "$SCROLL" "$SECONDS_RUN" >"$WORK/scroll.out" &
    local scroll_pid=$!
  fi
  local before
  before=$(server_cpu)
  /usr/bin/time -v -o "$WORK/vireo-$1.time" "$BENCH" "$SECONDS_RUN" "$FPS" "$WORK/vireo-$1.mp4" >"$WORK/vireo-$1.out"
  awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.2f\n", b - a }' >"$WORK/vireo-$1.server"
  if [ "$1" = scroll ]; then
    wait "$scroll_pid"
    painted=$(awk '/painted/ { print $2 }' "$WORK/scroll.out")
  fi
  echo "${painted:-0}"
}

run_ffmpeg() {  # scenario label [encoder options...]
  local scenario="$1" label="$2" painted=""
  shift 2
  if [ "$scenario" = scroll ]; then
    "$SCROLL" "$SECONDS_RUN" >"$WORK/scroll.out" &
    local scroll_pid=$!
  fi
  local before
  before=$(server_cpu)
  ffmpeg_x11grab "$W" "$H" "$FPS" "$SECONDS_RUN" "$WORK/ffmpeg-$label-$scenario.mp4" "$WORK/ffmpeg-$label-$scenario.time" "$@"
  awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.2f\n", b - a }' >"$WORK/ffmpeg-$label-$scenario.server"
  if [ "$scenario" = scroll ]; then
    wait "$scroll_pid"
    painted=$(awk '/painted/ { print $2 }' "$WORK/scroll.out")
  fi
  echo "${painted:-0}"
}
# The live writer's encoder settings, and ffmpeg's own threading (frame threads, look-ahead).
LIVE_X264=(-profile:v high -threads "$THREADS" -x264-params "$LIVE_X264_PARAMS")
DEFAULT_X264=(-profile:v high)

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg); ${W}x${H} at ${FPS} fps, ${SECONDS_RUN} s each"
scenarios=(scroll static)
[ "$ONLY" = scroll ] && scenarios=(scroll)
[ "$ONLY" = static ] && scenarios=(static)
for scenario in "${scenarios[@]}"; do
  VP=$(run_vireo "$scenario")
  read -r VC VR < <(measure "$WORK/vireo-$scenario.time")
  read -r _ DELIVERED _ WRITTEN _ DROPPED _ < "$WORK/vireo-$scenario.out"
  VF=$(frames_in "$WORK/vireo-$scenario.mp4")
  live_floor "$WORK/vireo-$scenario.mp4" "$W" "$H" "$FPS" -v -o "$WORK/floor-$scenario.time"
  read -r LC LR < <(measure "$WORK/floor-$scenario.time")
  if [ "$ONLY" != scroll ]; then
    FP=$(run_ffmpeg "$scenario" live "${LIVE_X264[@]}")
    read -r FC FR < <(measure "$WORK/ffmpeg-live-$scenario.time")
    FF=$(frames_in "$WORK/ffmpeg-live-$scenario.mp4")
    DP=$(run_ffmpeg "$scenario" default "${DEFAULT_X264[@]}")
    read -r DC DR < <(measure "$WORK/ffmpeg-default-$scenario.time")
    DF=$(frames_in "$WORK/ffmpeg-default-$scenario.mp4")
  fi

  echo "== $scenario (encoder threads: $THREADS)"
  printf "  vireo : painted %5s delivered %5s written %5s dropped %4s  file frames %5s  cpu %6.2f s  rss %4s MiB  X server cpu %s s  file %s MB\n" \
    "$VP" "$DELIVERED" "$WRITTEN" "$DROPPED" "$VF" "$VC" "$VR" "$(cat "$WORK/vireo-$scenario.server")" "$(megabytes "$WORK/vireo-$scenario.mp4")"
  awk -v c="$VC" -v w="$WRITTEN" 'BEGIN { if (w > 0) printf "  vireo cpu per written frame: %.2f ms\n", 1000 * c / w }'
  printf "  floor : x264 alone on vireo's %5s frames                          cpu %6.2f s  rss %4s MiB\n" "$VF" "$LC" "$LR"
  awk -v vc="$VC" -v lc="$LC" 'BEGIN { if (lc > 0) printf "  vireo/floor cpu %.3f\n", vc / lc }'
  [ "$ONLY" = scroll ] && continue
  printf "  ffmpeg, the old live settings  : painted %5s        file frames %5s  cpu %6.2f s  rss %4s MiB  X server cpu %s s  file %s MB\n" \
    "$FP" "$FF" "$FC" "$FR" "$(cat "$WORK/ffmpeg-live-$scenario.server")" "$(megabytes "$WORK/ffmpeg-live-$scenario.mp4")"
  printf "  ffmpeg, its default threads     : painted %5s        file frames %5s  cpu %6.2f s  rss %4s MiB  X server cpu %s s  file %s MB\n" \
    "$DP" "$DF" "$DC" "$DR" "$(cat "$WORK/ffmpeg-default-$scenario.server")" "$(megabytes "$WORK/ffmpeg-default-$scenario.mp4")"
  awk -v vp="$VP" -v d="$DELIVERED" -v dr="$DROPPED" -v vc="$VC" -v fc="$FC" -v vr="$VR" -v fr="$FR" -v dc="$DC" -v dR="$DR" 'BEGIN {
    line = sprintf("  ratios: cpu vireo/ffmpeg %.3f (default threads %.3f)  rss vireo/ffmpeg %.2f (default threads %.2f)", vc / fc, vc / dc, vr / fr, vr / dR)
    if (vp > 0) line = line sprintf("  delivered/painted %.3f  dropped/delivered %.4f", d / vp, (d > 0 ? dr / d : 0))
    print line }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
