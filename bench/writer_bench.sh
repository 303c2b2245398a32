#!/usr/bin/env bash
# Encodes the same generated pattern frames through vireo's writer (offline)
# and through the ffmpeg command line with the same encoder settings, and
# prints wall time, CPU time and peak memory of both and their ratios.
# Usage: bench/writer_bench.sh [build-dir] [frames]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=live_encoder.sh
. "$ROOT/bench/live_encoder.sh"
BUILD="${1:-$ROOT/build}"
FRAMES="${2:-600}"
FPS=60
BENCH="$BUILD/bench/writer_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the writer_bench target" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "missing ffmpeg" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Wall seconds, CPU seconds (user + system) and peak RSS in MiB from a
# `/usr/bin/time -v` report.
measure() {
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
    /User time/ { cpu += $2 }
    /System time/ { cpu += $2 }
    /Maximum resident set size/ { rss = $2 / 1024 }
    END { printf "%.2f %.2f %.0f\n", wall, cpu, rss }' "$1"
}

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-10s %-7s %9s %9s %9s\n" size encoder wall_s cpu_s rss_MiB
for SIZE in 2880x1800 1920x1080; do
  W="${SIZE%x*}"
  H="${SIZE#*x}"
  # The writer's own bit-rate rule, so both encoders get the same target.
  BITRATE=$(live_bitrate "$W" "$H" "$FPS")
  GOP=$FPS

  /usr/bin/time -v -o "$WORK/vireo.time" "$BENCH" vireo "$W" "$H" "$FPS" "$FRAMES" "$WORK/vireo.mp4" >"$WORK/vireo.out"
  read -r VW VC VR < <(measure "$WORK/vireo.time")

  # ffmpeg reads the frames from the generator through a pipe; the
  # generator's own cost is measured separately. The colour conversion is the
  # writer's (BT.709, limited range, 2x2-averaged chroma).
  /usr/bin/time -v -o "$WORK/gen.time" "$BENCH" raw "$W" "$H" "$FPS" "$FRAMES" |
    /usr/bin/time -v -o "$WORK/ffmpeg.time" ffmpeg -nostdin -v error -y \
      -f rawvideo -pix_fmt bgra -s "$SIZE" -framerate "$FPS" -i - \
      -vf "scale=out_color_matrix=bt709:out_range=tv:flags=area+full_chroma_inp,format=yuv420p" \
      -c:v libx264 -preset veryfast -profile:v high -x264-params cabac=1:scenecut=0 \
      -bf 0 -g "$GOP" -b:v "$BITRATE" \
      -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv \
      -movflags frag_keyframe+empty_moov+default_base_moof -min_frag_duration 2000000 \
      -f mp4 "$WORK/ffmpeg.mp4"
  read -r FW FC FR < <(measure "$WORK/ffmpeg.time")
  read -r GW GC GR < <(measure "$WORK/gen.time")

  printf "%-10s %-7s %9s %9s %9s\n" "$SIZE" vireo "$VW" "$VC" "$VR"
  printf "%-10s %-7s %9s %9s %9s\n" "$SIZE" ffmpeg "$FW" "$FC" "$FR"
  printf "%-10s %-7s %9s %9s %9s   (frame generator feeding ffmpeg)\n" "$SIZE" gen "$GW" "$GC" "$GR"
  awk -v vw="$VW" -v vc="$VC" -v vr="$VR" -v fw="$FW" -v fc="$FC" -v fr="$FR" -v gc="$GC" -v s="$SIZE" 'BEGIN {
    printf "%-10s ratio vireo/ffmpeg: wall %.2f  cpu %.2f (%.2f incl. generator)  rss %.2f\n",
      s, vw / fw, vc / fc, vc / (fc + gc), vr / fr }'
  for f in vireo ffmpeg; do
    echo "$SIZE $f: $(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=codec_name,profile,nb_read_packets -of csv=p=0 "$WORK/$f.mp4"), $(stat -c %s "$WORK/$f.mp4") bytes"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
