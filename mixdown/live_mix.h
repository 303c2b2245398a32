// The mix made while recording: the sum of the sources' samples at the same
// places on the file's timeline, through the same soft limiter and into the
// same format as the mixdown of a finished file. The media writer calls it
// on its encoder thread; limitedSamples may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/media_writer.h"
#include "platform/mix_media.h"

namespace vireo::Mixdown {

class LiveMix final : public AudioMixer {
 public:
  // Sums `sources` sources into frames of `format` (1 or 2 channels): a mono
  // source goes to every channel at full level, as in the mixdown.
  explicit LiveMix(size_t sources, MixPcmFormat format);

  void addSource(size_t source, int64_t position, const float* const* planes, int channels,
                 int64_t frames) override;
  std::optional<std::vector<float>> takeUntil(int64_t end) override;

  // Values the limiter changed so far, each channel's value counted.
  int64_t limitedSamples() const { return limited_.load(); }

 private:
  // One source's frames not yet mixed, in the mix's channel count,
  // starting at the mix's position.
  struct Source {
    std::deque<float> pending;
    int64_t end = 0;  // position after its last frame
  };

  std::vector<Source> sources_;
  MixPcmFormat format_;
  int64_t position_ = 0;  // the next frame handed out
  bool broken_ = false;   // a source the mix cannot take
  std::atomic<int64_t> limited_{0};
};

}  // namespace vireo::Mixdown
