// MP4 writing on libavformat/libavcodec: H.264 (libx264) or HEVC (libx265)
// video converted from BGRA by platform/color/, AAC audio resampled with
// libswresample, fragmented every 2 seconds and made a plain MP4 in place
// when it finishes (fragmented_mp4_file.h). Encoding and muxing run on one
// encoder thread per file, fed by a small bounded queue, so appends never
// wait for the encoder. The parts: video_encoder.h (with the picture
// converter), audio_encoder.h and live_audio_mix.h, fragment_muxer.h, shared
// through writer_tracks.h.
#pragma once

#include "platform/media_writer.h"

namespace vireo {

class FfmpegMediaService : public MediaService {
 public:
  MediaWriterCreation createWriter(const std::string& path) override;
};

}  // namespace vireo
