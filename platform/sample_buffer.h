// A run of audio: interleaved 32-bit float PCM with its format and its
// presentation time. Copies share the sample data; only timing differs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media_time.h"

namespace vireo {

struct AudioFormat {
  double sampleRate = 48000;  // Hz
  int channels = 2;
};

struct AudioSampleBuffer {
  // numSamples × channels values, frame after frame.
  std::shared_ptr<const std::vector<float>> data;
  std::optional<AudioFormat> format;
  int64_t numSamples = 0;  // frames: one value per channel
  MediaTime presentationTime;
  MediaTime duration;  // may be invalid
  bool dataReady = true;
};

}  // namespace vireo
