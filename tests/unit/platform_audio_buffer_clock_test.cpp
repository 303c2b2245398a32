// Buffer placement from a running sample count: jitter in the measured
// times must not reach the stamps; drift beyond the threshold and
// discontinuities re-anchor.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/linux/pulse_audio_source.h"

namespace vireo {
namespace {

constexpr int kRate = 48000;
constexpr int64_t kFrames = 480;  // 10 ms

struct Step {
  double measuredOffset;  // seconds added to the ideal start of this buffer
  bool discontinuityBefore = false;
  double expectedOffset;  // where the stamp should land, from the ideal start
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  int anchors;
};

TEST(AudioBufferClock, PlacesBuffersFromTheSampleCount) {
  const Case cases[] = {
      // Jitter of a few ms either way: every buffer follows the previous one.
      {"jitter", {{0, false, 0}, {0.004, false, 0}, {-0.006, false, 0}, {0.019, false, 0}}, 1},
      // The measured time runs 30 ms late: re-anchor there and follow it.
      {"drift", {{0, false, 0}, {0.005, false, 0}, {0.030, false, 0.030}, {0.031, false, 0.030}}, 2},
      // Early by more than the threshold re-anchors too.
      {"early", {{0, false, 0}, {-0.025, false, -0.025}}, 2},
      // After a suspend the samples resume 0.5 s later; a small offset after
      // a discontinuity is taken as it is.
      {"discontinuity", {{0, false, 0}, {0.5, true, 0.5}, {0.503, false, 0.5}, {0.006, true, 0.006}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioBufferClock clock(kRate);
    const double base = 1234.5;  // host seconds of the first buffer
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const double ideal = base + double(i * kFrames) / kRate;
      if (c.steps[i].discontinuityBefore) clock.markDiscontinuity();
      MediaTime t = clock.place(ideal + c.steps[i].measuredOffset, kFrames);
      EXPECT_EQ(t.timescale, kRate);
      EXPECT_EQ(t.value, std::llround((ideal + c.steps[i].expectedOffset) * kRate));
    }
    EXPECT_EQ(clock.anchorCount(), c.anchors);
  }
}

TEST(AudioBufferClock, ConsecutiveBuffersOfMixedSizesTouchExactly) {
  AudioBufferClock clock(44100);
  MediaTime first = clock.place(10.0, 441);
  MediaTime second = clock.place(10.0 + 441 / 44100.0 + 0.001, 1000);
  MediaTime third = clock.place(10.0 + 1441 / 44100.0 - 0.002, 7);
  EXPECT_EQ(second.value, first.value + 441);
  EXPECT_EQ(third.value, second.value + 1000);
  EXPECT_EQ(clock.anchorCount(), 1);
}

}  // namespace
}  // namespace vireo
