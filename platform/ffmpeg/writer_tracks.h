// What the parts of one writer share on its encoder thread: the file, its
// tracks, and how far the picture has come, which bounds what audio may be
// muxed (the end of the file cannot precede the newest video frame).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/ffmpeg/audio_encoder.h"
#include "platform/ffmpeg/fragment_muxer.h"
#include "platform/ffmpeg/live_audio_mix.h"
#include "platform/ffmpeg/video_encoder.h"

namespace vireo {

struct WriterTracks {
  explicit WriterTracks(FragmentMuxer muxer) : muxer(std::move(muxer)) {}

  FragmentMuxer muxer;
  std::unique_ptr<VideoEncoder> video;
  std::vector<std::unique_ptr<AudioEncoder>> audio;  // the mixed track last
  std::unique_ptr<LiveAudioMix> mix;

  // The newest video frame's time in samples at `rate`: audio is muxed up to
  // it; no bound without a video track, -1 before its first frame.
  int64_t audioLimit(int rate) const {
    if (!video) return std::numeric_limits<int64_t>::max();
    const int64_t reached = video->reached();
    return reached < 0 ? -1 : av_rescale(reached, rate, video->settings().timeScale);
  }
};

}  // namespace vireo
