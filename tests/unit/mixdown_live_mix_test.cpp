// The mix made while recording: the sum at the sources' positions through
// the limiter, and the files the media writer makes with it (intact, and
// with a mix that fails partway).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mixdown/live_mix.h"
#include "mixdown/mixdown.h"
#include "mixdown/soft_limit.h"
#include "tests/support/media_probe.h"
#include "tests/support/mix_fixtures.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/xvfb.h"

namespace vireo::Mixdown {
namespace {

// One planar run of `frames` frames of `value` in every channel.
struct SourceRun {
  size_t source;
  int64_t position;
  int channels;
  int64_t frames;
  float value;
};

void add(LiveMix& mix, const SourceRun& run) {
  std::vector<std::vector<float>> planes(size_t(run.channels), std::vector<float>(size_t(run.frames), run.value));
  std::vector<const float*> pointers;
  for (auto& plane : planes) pointers.push_back(plane.data());
  mix.addSource(run.source, run.position, pointers.data(), run.channels, run.frames);
}

TEST(LiveMix, SumsSourcesAtTheirPositionsThroughTheLimiter) {
  struct Case {
    const char* name;
    std::vector<SourceRun> runs;
    int64_t end;
    std::vector<float> left;  // the first channel of each frame handed out
    int64_t limited;
  } cases[] = {
      // A mono source goes to both channels at full level.
      {"stereo and mono summed", {{0, 0, 2, 4, 0.25f}, {1, 0, 1, 4, 0.5f}}, 4, {0.75f, 0.75f, 0.75f, 0.75f}, 0},
      // The microphone has not delivered yet: silence in its place.
      {"a source without data yet", {{0, 0, 2, 3, 0.5f}, {1, 2, 1, 2, 0.25f}}, 3, {0.5f, 0.5f, 0.75f}, 0},
      // A source that repeats a stretch it already gave adds it once.
      {"an overlap counts once", {{0, 0, 2, 2, 0.25f}, {0, 1, 2, 2, 0.25f}, {1, 0, 1, 3, 0.0f}}, 3,
       {0.25f, 0.25f, 0.25f}, 0},
      // 0.6 + 0.6 exceeds the knee: both channels of both frames are bent.
      {"a loud sum is limited", {{0, 0, 2, 2, 0.6f}, {1, 0, 1, 2, 0.6f}}, 2, {limitValue(1.2f), limitValue(1.2f)}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveMix mix(2, kMixFormat);
    for (const SourceRun& run : c.runs) add(mix, run);
    const auto out = mix.takeUntil(c.end);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), size_t(c.end * 2));
    for (size_t i = 0; i < c.left.size(); ++i) {
      EXPECT_FLOAT_EQ((*out)[2 * i], c.left[i]) << i;
      EXPECT_FLOAT_EQ((*out)[2 * i + 1], c.left[i]) << i;
    }
    EXPECT_EQ(mix.limitedSamples(), c.limited);
  }
}

TEST(LiveMix, LateFramesOfALaggingSourceAreLeftOutOnceTheMixPassedThem) {
  LiveMix mix(2, kMixFormat);
  add(mix, {0, 0, 2, 4, 0.25f});
  // The microphone lagged: the first two frames went out without it.
  ASSERT_EQ(mix.takeUntil(2)->size(), 4u);
  add(mix, {1, 0, 1, 4, 0.5f});
  const auto rest = mix.takeUntil(4);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<float>{0.75f, 0.75f, 0.75f, 0.75f}));
  // A source with more channels than the mix cannot be mixed.
  add(mix, {0, 4, 3, 1, 0.1f});
  EXPECT_FALSE(mix.takeUntil(5));
}

// Fails once the mix has handed out `good` takes, as an encoder that breaks
// partway would.
class BreakingMixer : public AudioMixer {
 public:
  explicit BreakingMixer(int good) : inner_(2, kMixFormat), good_(good) {}
  void addSource(size_t source, int64_t position, const float* const* planes, int channels,
                 int64_t frames) override {
    inner_.addSource(source, position, planes, channels, frames);
  }
  std::optional<std::vector<float>> takeUntil(int64_t end) override {
    if (good_-- <= 0) return std::nullopt;
    return inner_.takeUntil(end);
  }

 private:
  LiveMix inner_;
  int good_;
};

TEST(LiveMix, TheFinishedFileListsTheMixInPlaceOfItsSourcesUnlessTheMixFailed) {
  const double end = 2.5;
  const test::RecordedTone system{.channels = 2, .amplitude = 0.5, .until = end + 0.2};
  // The microphone starts late; together the tones pass the limiter's knee.
  const test::RecordedTone mic{.channels = 1, .frequency = 660, .amplitude = 0.5, .sampleRate = 44100,
                               .from = 0.4, .until = end + 0.1};
  struct Case {
    const char* name;
    std::shared_ptr<AudioMixer> mixer;
    bool intact;
  } cases[] = {
      {"intact", std::make_shared<LiveMix>(2, kMixFormat), true},
      {"fails after a few takes", std::make_shared<BreakingMixer>(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("rec.mp4");
    bool intact = !c.intact;
    test::writeRecording(path, test::Recording{.fps = 30, .frames = 75, .end = end, .tones = {system, mic}}, c.mixer,
                         &intact);
    EXPECT_EQ(intact, c.intact);
    ASSERT_EQ(test::probeStreams(path, "video").size(), 1u);
    const auto audio = test::probeStreams(path, "audio");
    if (!c.intact) {
      // The sources as recorded, for the mixdown to mix.
      ASSERT_EQ(audio.size(), 2u);
      EXPECT_EQ(audio[0]["channels"], 2);
      EXPECT_EQ(audio[1]["channels"], 1);
      continue;
    }
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["channels"], 2);
    // The finish in place keeps the mark that tells the mix from its sources.
    EXPECT_EQ(audio[0]["tags"]["handler_name"], test::kMixedTrackMark);
    EXPECT_NEAR(std::stod(audio[0]["duration"].get<std::string>()), end, 1.0 / 48000);
    const std::vector<float> pcm = test::decodeAudioAsPlayed(path, 0);
    // ffmpeg decodes the last AAC frame whole, past the track's end.
    const size_t samples = size_t(end * 48000);
    ASSERT_GE(pcm.size(), samples);
    ASSERT_LT(pcm.size(), samples + 1024);
    // Sample by sample the limited sum, within the codec's noise; a shifted
    // source or a missing limiter is off by far more.
    double squares = 0;
    float peak = 0;
    for (size_t n = 0; n < samples; ++n) {
      const double t = n / 48000.0;
      const float sum = float(test::toneAt(system, t) + (t >= mic.from ? test::toneAt(mic, t) : 0.0));
      const double error = pcm[n] - limitValue(sum);
      squares += error * error;
      peak = std::max(peak, std::fabs(pcm[n]));
    }
    // Measured about 0.0014; the same sum without the limiter is off by 0.009.
    EXPECT_LT(std::sqrt(squares / double(samples)), 0.004);
    EXPECT_LT(peak, 0.94f + 0.05f) << "louder than the limiter lets through, beyond the codec's overshoot";
    EXPECT_GT(std::static_pointer_cast<LiveMix>(c.mixer)->limitedSamples(), 0);
  }
}

}  // namespace
}  // namespace vireo::Mixdown
