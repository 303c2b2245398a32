// Buffer placement from a running sample count: jitter in the measured
// times must not reach the stamps; drift beyond the threshold and
// discontinuities re-anchor.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/pulse/pulse_audio_source.h"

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
      // Early by more than the threshold: the count stays (the excess frames
      // are left out, see below).
      {"early", {{0, false, 0}, {-0.025, false, 0}}, 1},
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
      MediaTime t = clock.place(ideal + c.steps[i].measuredOffset, kFrames).start;
      EXPECT_EQ(t.timescale, kRate);
      EXPECT_EQ(t.value, std::llround((ideal + c.steps[i].expectedOffset) * kRate));
    }
    EXPECT_EQ(clock.anchorCount(), c.anchors);
  }
}

TEST(AudioBufferClock, ConsecutiveBuffersOfMixedSizesTouchExactly) {
  AudioBufferClock clock(44100);
  MediaTime first = clock.place(10.0, 441).start;
  MediaTime second = clock.place(10.0 + 441 / 44100.0 + 0.001, 1000).start;
  MediaTime third = clock.place(10.0 + 1441 / 44100.0 - 0.002, 7).start;
  EXPECT_EQ(second.value, first.value + 441);
  EXPECT_EQ(third.value, second.value + 1000);
  EXPECT_EQ(clock.anchorCount(), 1);
}

// A count that runs ahead of the measured time (the card's clock is fast)
// leaves out the frames sampled before it, so nothing overlaps and no offset
// builds up; a buffer entirely before the count is left out whole.
TEST(AudioBufferClock, CountAheadOfTheMeasuredTimeLeavesOutTheExcessFrames) {
  AudioBufferClock clock(kRate);
  clock.place(100.0, kFrames);  // the count is now at 100.010
  // Measured 25 ms early: more than the whole 10 ms buffer is excess.
  auto whole = clock.place(100.010 - 0.025, kFrames);
  EXPECT_EQ(whole.skip, kFrames);
  EXPECT_EQ(whole.start.value, std::llround(100.010 * kRate));
  // 5 ms early is jitter: all kept, after the count.
  auto jitter = clock.place(100.010 - 0.005, kFrames);
  EXPECT_EQ(jitter.skip, 0);
  EXPECT_EQ(jitter.start.value, std::llround(100.010 * kRate));
  // 30 ms early in a 40 ms buffer: its first 30 ms are left out.
  auto part = clock.place(100.020 - 0.030, 4 * kFrames);
  EXPECT_EQ(part.skip, std::llround(0.030 * kRate));
  EXPECT_EQ(part.start.value, std::llround(100.020 * kRate));
  // The rest follows on: the next buffer starts where this one ended.
  EXPECT_EQ(clock.place(100.030, kFrames).start.value, std::llround(100.030 * kRate));
  EXPECT_EQ(clock.anchorCount(), 1);
}

}  // namespace
}  // namespace vireo
