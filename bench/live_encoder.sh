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
# per-block hints and turns weighted prediction, sub-pixel refinement,
# adaptive quantisation and deblocking off (platform/x264/x264_encoder.cpp).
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

# ffmpeg_x11grab W H FPS SECONDS OUT TIME-FILE [encoder options...]: ffmpeg
# recording $DISPLAY without the cursor, under `/usr/bin/time -v`, with the
# live writer's colour conversion (BT.709, limited range, 2x2-averaged
# chroma), key frames, bit rate and fragments.
ffmpeg_x11grab() {
  local w=$1 h=$2 fps=$3 seconds=$4 out=$5 timefile=$6
  shift 6
  /usr/bin/time -v -o "$timefile" ffmpeg -nostdin -v error -y \
    -f x11grab -draw_mouse 0 -framerate "$fps" -video_size "${w}x${h}" -i "$DISPLAY" -t "$seconds" \
    -vf "scale=out_color_matrix=bt709:out_range=tv:flags=area+full_chroma_inp,format=yuv420p" \
    -c:v libx264 -preset superfast "$@" -bf 0 -g "$fps" -b:v "$(live_bitrate "$w" "$h" "$fps")" \
    -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv \
    -movflags frag_keyframe+empty_moov+default_base_moof -min_frag_duration 2000000 \
    -f mp4 "$out"
}
