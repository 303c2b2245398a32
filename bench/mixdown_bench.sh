#!/usr/bin/env bash
# Mixes a 10-minute 1920x1080 recording with two audio tracks with vireo and
# with the ffmpeg command line (amix without normalisation, video copied, AAC
# 192 kbit/s), in one run, and prints both wall times, peak memory and the
# ratio; then a killed recording whose recorded mix is kept in place.
# Usage: bench/mixdown_bench.sh [path/to/vireo] (VIREO_BENCH_SECONDS sets
# the length, 600 by default; VIREO_BENCH_RUNS the rounds, 3)
# The source recording is made once and kept in $VIREO_BENCH_CACHE
# (default /tmp/vireo-mixdown-bench).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
vireo="${1:-$here/../build/vireo}"
cache="${VIREO_BENCH_CACHE:-/tmp/vireo-mixdown-bench}"
seconds="${VIREO_BENCH_SECONDS:-600}"
source="$cache/rec-${seconds}s-1080p-2audio.mp4"
[ -x "$vireo" ] || { echo "no vireo binary at $vireo" >&2; exit 1; }
mkdir -p "$cache"

if [ ! -s "$source" ]; then
  echo "making the ${seconds}-second source (once) ..."
  # A cheap picture (test pattern at 5 fps, fastest x264 preset) keeps this
  # quick; the two tones stand for system audio and microphone, fragmented
  # like a recording.
  ffmpeg -v error -y \
    -f lavfi -i "testsrc=s=1920x1080:r=5:d=$seconds" \
    -f lavfi -i "sine=f=440:sample_rate=48000:d=$seconds" \
    -f lavfi -i "sine=f=660:sample_rate=48000:d=$seconds" \
    -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -g 5 \
    -c:a aac -b:a 128k -ac 2 -movflags frag_keyframe+empty_moov -frag_duration 2000000 \
    "$source.tmp.mp4"
  mv "$source.tmp.mp4" "$source"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time -v; prints "<seconds> <peak kB>".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" >"$work/out.log" 2>"$work/err.log" || {
    echo "failed: $*" >&2; cat "$work/out.log" "$work/err.log" >&2; exit 1; }
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log" |
         awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  echo "$wall $rss"
}

# The machine may be shared: alternate the two tools for a few rounds and
# compare the medians.
runs="${VIREO_BENCH_RUNS:-3}"
vireo_times=(); ff_times=(); vireo_peak=0; ff_peak=0
for ((i = 1; i <= runs; i++)); do
  cp "$source" "$work/vireo.mp4"
  read -r s kb < <(measure "$vireo" --mixdown "$work/vireo.mp4")
  vireo_times+=("$s"); ((kb > vireo_peak)) && vireo_peak=$kb
  vireo_line=$(cat "$work/out.log")
  read -r s kb < <(measure ffmpeg -v error -y -i "$source" \
    -filter_complex "[0:a:0][0:a:1]amix=inputs=2:normalize=0[a]" \
    -map 0:v -map "[a]" -c:v copy -c:a aac -b:a 192k -ar 48000 -ac 2 "$work/ffmpeg.mp4")
  ff_times+=("$s"); ((kb > ff_peak)) && ff_peak=$kb
  echo "round $i: vireo ${vireo_times[-1]} s, ffmpeg ${ff_times[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
vireo_s=$(median "${vireo_times[@]}")
ff_s=$(median "${ff_times[@]}")

echo "source: $source ($(du -h "$source" | cut -f1)), $runs rounds, medians below"
echo "vireo result: $vireo_line"
awk -v vs="$vireo_s" -v vk="$vireo_peak" -v fs="$ff_s" -v fk="$ff_peak" 'BEGIN {
  printf "vireo  --mixdown  : %7.2f s wall, peak RSS %7.1f MB\n", vs, vk / 1024
  printf "ffmpeg amix       : %7.2f s wall, peak RSS %7.1f MB\n", fs, fk / 1024
  printf "ratio vireo/ffmpeg: %.2fx (target <= 1.00x)\n", vs / fs
}'

# A killed recording whose mix made while recording runs to the end of its
# sources: --mixdown keeps that mix and finishes the file in place, without
# decoding. The same source with a copy of its first tone marked as the mix
# (remuxed once, nothing re-encoded) stands for it.
kept="$cache/rec-${seconds}s-1080p-2audio-marked-mix.mp4"
if [ ! -s "$kept" ]; then
  ffmpeg -v error -y -i "$source" -map 0:v -map 0:a:0 -map 0:a:1 -map 0:a:0 -c copy \
    -metadata:s:a:2 "handler_name=vireo mixed audio" \
    -movflags frag_keyframe+empty_moov -frag_duration 2000000 "$kept.tmp.mp4"
  mv "$kept.tmp.mp4" "$kept"
fi
kept_times=(); kept_peak=0
for ((i = 1; i <= runs; i++)); do
  cp "$kept" "$work/kept.mp4"
  read -r s kb < <(measure "$vireo" --mixdown "$work/kept.mp4")
  kept_times+=("$s"); ((kb > kept_peak)) && kept_peak=$kb
  kept_line=$(cat "$work/out.log")
done
echo "kept-mix result: $kept_line"
awk -v ks="$(median "${kept_times[@]}")" -v kk="$kept_peak" 'BEGIN {
  printf "vireo  --mixdown, recorded mix kept in place: %7.3f s wall, peak RSS %7.1f MB\n", ks, kk / 1024
}'
