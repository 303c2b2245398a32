# Sourced by the benchmarks that compare against vireo's live writer: its
# encoder settings in one place, beside the code they follow.

# live_bitrate W H FPS: the bit-rate rule (capture/capture_writer.cpp videoBitrate).
live_bitrate() {
  awk -v w="$1" -v h="$2" -v f="$3" 'BEGIN { d = ((w * 0.12) * h) * f; if (d < 8000000) d = 8000000; if (d > 60000000) d = 60000000; printf "%d", d }'
}

# live_threads W H FPS: the live encoder's threads
# (platform/ffmpeg/video_encoder.cpp): one up to 1080p60's pixel rate,
# slices on every core above it.
live_threads() {
  awk -v w="$1" -v h="$2" -v f="$3" -v n="$(nproc)" 'BEGIN { print (w * h * f <= 1920 * 1080 * 60) ? 1 : n }'
}

# x264's own parameters in a live recording before it was told which blocks
# stood still: the floor the benches compare against. The writer now adds
# weightp=0 and the per-block hints (platform/x264/x264_encoder.cpp).
LIVE_X264_PARAMS=cabac=1:scenecut=0:sliced-threads=1:sync-lookahead=0:force-cfr=1

# live_floor FILE W H FPS TIME-OPTION...: x264 alone on FILE's frames with the
# live settings, under /usr/bin/time with the given options; the decoding
# runs in a process of its own, not timed.
live_floor() {
  local file=$1 w=$2 h=$3 fps=$4
  shift 4
  ffmpeg -nostdin -v error -i "$file" -vsync passthrough -enc_time_base 1/90000 -f rawvideo -pix_fmt yuv420p - |
    /usr/bin/time "$@" ffmpeg -nostdin -v error -y \
      -f rawvideo -pix_fmt yuv420p -video_size "${w}x${h}" -framerate "$fps" -i - \
      -c:v libx264 -preset superfast -profile:v high -threads "$(live_threads "$w" "$h" "$fps")" \
      -x264-params "$LIVE_X264_PARAMS" -bf 0 -g "$fps" -b:v "$(live_bitrate "$w" "$h" "$fps")" -f null -
}
