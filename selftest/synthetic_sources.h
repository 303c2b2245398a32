// Generated media that stands in for the display and the audio devices:
// sine tones as ready audio buffers, a pattern frame and a noise frame.
// All times are host-clock seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace vireo {

// A tone generator. A value: its state advances only where the updated copy
// is stored back.
struct SineSource {
  static constexpr int64_t kChunkFrames = 1024;
  static constexpr int32_t kTimeScale = 1'000'000'000;

  double rate = 48000;  // Hz
  int channels = 2;     // every channel carries the same signal
  double freq = 440;    // Hz
  double amplitude = 0.2;
  int64_t written = 0;  // frames generated so far, in steps of kChunkFrames
  std::optional<AudioFormat> format;

  // The chunks complete by `now`, each 1024 frames, gapless from `start`.
  std::vector<AudioSampleBuffer> nextBuffers(double now, double start);
};

SineSource makeSineSource(int channels, double rate, double frequency, double amplitude);

// Draws pattern frame `index` of `total`: a vertical green gradient whose red
// level follows the index, a white square moving 13 pixels per frame along
// the middle row band, and a red progress bar along the top edge.
void fillPattern(PixelBuffer& buffer, int64_t index, int64_t total);

// Fills the buffer (every byte of every row) with a window onto a pool of
// random bytes that moves 4099 pixels per frame. The pool is process-wide
// and not synchronised: one thread only.
void fillNoise(PixelBuffer& buffer, int64_t index);

}  // namespace vireo
