/*
 * Checks a limiter that leaves samples up to 0.8 in magnitude alone and bends louder ones towards
 * 0.94. It covers single values, then whole buffers: a quiet one comes back sharing its storage, a
 * loud one as a new copy. The caller's counter is passed in by reference and grows by the number
 * of changed values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mixdown/soft_limit.h"

namespace vireo::Mixdown {
namespace {

MixSample stereo(std::vector<float> values, int64_t pts = 4800) {
  return MixSample::pcmAt(std::make_shared<const std::vector<float>>(std::move(values)), {48000, 2}, pts);
}

TEST(SoftLimit, BendsValuesAboveThresholdTowardsTheCeiling) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    // The results fit 0.8 + 0.14 * tanh((x - 0.8) / 0.14), mirrored for negative input: 0.9 gives
    // 0.8 + 0.14 * 0.61336 = 0.88587.
    float out;  // expected, to the tolerance
    double tolerance;
    bool counted;
  } cases[] = {
      {0.81f, 0.80998f, 5e-6, true}, {0.9f, 0.88587f, 5e-6, true},
      {1.0f, 0.92479f, 5e-6, true},  {-1.0f, -0.92479f, 5e-6, true},
      {1.5f, 0.93999f, 5e-6, true},  {2.0f, 0.94f, 0, true},  // 0.94 to single precision
      {8.0f, 0.94f, 0, true},        {-2.0f, -0.94f, 0, true},
      {0.8f, 0.8f, 0, false},  // the threshold itself stays
      {-0.8f, -0.8f, 0, false},      {0.5f, 0.5f, 0, false},
      {0.0f, 0.0f, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int64_t count = 0;
    MixSample out = softLimit(stereo({c.in, 0.1f}), count);
    ASSERT_TRUE(out.pcm);
    if (c.tolerance == 0) {
      EXPECT_EQ((*out.pcm)[0], c.out);
    } else {
      EXPECT_NEAR((*out.pcm)[0], c.out, c.tolerance);
    }
    // The small slack is needed because loud input such as 2.0 rounds to exactly 0.94f, which a
    // strict comparison would reject.
    EXPECT_LT(std::fabs((*out.pcm)[0]), 0.94f + 1e-7f);
    EXPECT_EQ((*out.pcm)[1], 0.1f);
    EXPECT_EQ(count, c.counted ? 1 : 0);
  }
  int64_t count = 0;
  // NaN must pass through uncounted; it needs isnan below because NaN never equals itself.
  MixSample out = softLimit(stereo({nan, 0.2f}), count);
  EXPECT_TRUE(std::isnan((*out.pcm)[0]));
  EXPECT_EQ(count, 0);
}

TEST(SoftLimit, QuietBufferPassesAsTheSameBuffer) {
  int64_t count = 5;
  MixSample in = stereo({0.8f, -0.8f, 0.3f, -0.79f});
  MixSample out = softLimit(in, count);
  // Comparing pointers, not contents, proves that no copy was made.
  EXPECT_EQ(out.pcm.get(), in.pcm.get());
  EXPECT_EQ(count, 5);

  MixSample empty = stereo({});
  EXPECT_EQ(softLimit(empty, count).pcm.get(), empty.pcm.get());
  EXPECT_EQ(count, 5);
}

TEST(SoftLimit, LoudBufferIsCopiedWithItsTimeAndEveryChangedValueCounted) {
  int64_t count = 10;  // the count runs on across buffers
  MixSample in = stereo({0.9f, 0.9f, 0.1f, -1.2f, 0.8f, 2.0f}, 96000);
  MixSample out = softLimit(in, count);
  EXPECT_NE(out.pcm.get(), in.pcm.get());
  EXPECT_EQ((*in.pcm)[0], 0.9f);  // the source is not changed
  // Four values exceed the threshold (0.9 twice, -1.2 and 2.0), so 10 becomes 14; 0.1 and the
  // exact 0.8 are not counted.
  EXPECT_EQ(count, 14);
  EXPECT_EQ(out.pts, 96000);
  EXPECT_EQ(out.timescale, 48000);
  EXPECT_EQ(out.format.channels, 2);
  EXPECT_EQ(out.numSamples(), 3);
  for (size_t i = 0; i < in.pcm->size(); ++i) EXPECT_EQ((*out.pcm)[i], limitValue((*in.pcm)[i]));
}

}  // namespace
}  // namespace vireo::Mixdown
