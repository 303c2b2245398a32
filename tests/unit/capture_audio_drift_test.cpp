// A sound card's sample clock runs a little fast or slow against the host
// clock. An hour of such audio, stamped the way the PulseAudio source stamps
// it and placed by the recorder, must stay on host time: the drift may only
// show as small gaps or cuts, never as an offset that builds up, nor may the
// pauses of a long recording build one up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "capture/recorder.h"
#include "platform/fake/fake_media_writer.h"
#include "platform/pulse/pulse_audio_source.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

TEST(AudioDrift, AnHourOfDriftingSamplesStaysOnHostTime) {
  struct Case {
    const char* name;
    double clockRatio;    // host seconds per nominal sample second
    double pauseEvery;    // host seconds between pauses; 0: none
  } cases[] = {
      {"sample clock 0.1% fast", 1 / 1.001, 0},
      {"sample clock 0.1% slow", 1.001, 0},
      {"sample clock exact", 1.0, 0},
      {"sample clock 0.1% slow, paused every 10 s", 1.001, 10},
  };
  constexpr double kPauseLength = 1.5;
  constexpr int kRate = 48000;
  constexpr double kHour = 3600;
  constexpr double kOrigin = 1000;  // host time of the first video frame

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeMediaService media;
    auto created = CaptureWriter::create(media, dir.file("out.mp4"), 64, 48, 30, true, false, true, "auto");
    ASSERT_TRUE(created.writer);
    ASSERT_FALSE(created.writer->begin().has_value());
    auto timeline = std::make_shared<Timeline>();
    auto recorder = std::make_shared<Recorder>(created.writer, timeline);
    recorder->queue().sync([&] {
      recorder->recordVideoFrame(created.writer->pixelBufferPool()->createPixelBuffer(), kOrigin);
    });

    AudioBufferClock clock(kRate);
    std::mt19937 random(7);
    // PulseAudio hands over 5 to 15 ms at a time; the measured start of a
    // buffer jitters by a few milliseconds with the server's scheduling.
    std::uniform_int_distribution<int64_t> chunk(240, 720);
    std::uniform_real_distribution<double> jitter(-0.004, 0.004);
    const auto silence = std::make_shared<const std::vector<float>>(720 * 2, 0.0f);

    int64_t produced = 0;       // frames the card has produced
    std::vector<double> trueStarts;  // video seconds at which each appended buffer was really sampled
    int64_t offered = 0;
    int64_t written = 0;  // frames handed to the writer
    // Pauses open and close as the buffers arrive (each a few milliseconds
    // after its last sample), off the buffers' boundaries.
    int pauseSteps = 0;  // pauses opened plus pauses closed
    double paused = 0;   // host seconds spent in closed pauses
    auto pauseStep = [&] {
      return kOrigin + c.pauseEvery * (pauseSteps / 2 + 1) + 0.0037 + (pauseSteps % 2) * kPauseLength;
    };
    while (produced / double(kRate) * c.clockRatio < kHour) {
      // A minute of buffers per trip to the recorder's queue.
      recorder->queue().sync([&] {
        for (int i = 0; i < 6000; ++i) {
          const int64_t frames = chunk(random);
          const double trueStart = kOrigin + 0.05 + produced / double(kRate) * c.clockRatio;
          produced += frames;
          ++offered;
          // As the source does: the frames the clock leaves out are not passed on.
          const AudioBufferClock::Placement placement = clock.place(trueStart + jitter(random), frames);
          const int64_t kept = frames - placement.skip;
          if (kept <= 0) continue;
          AudioSampleBuffer buffer;
          buffer.data = silence;
          buffer.format = AudioFormat{double(kRate), 2};
          buffer.numSamples = kept;
          buffer.presentationTime = placement.start;
          buffer.duration = MediaTime{kept, kRate};
          const double keptStart = trueStart + placement.skip / double(kRate) * c.clockRatio;
          const double arrival = keptStart + kept / double(kRate) * c.clockRatio + 0.005;
          while (c.pauseEvery > 0 && pauseStep() <= arrival) {
            const double at = pauseStep();
            if (pauseSteps % 2 == 0) {
              timeline->pause(at);
            } else {
              timeline->resume(at);
              paused += kPauseLength;
            }
            ++pauseSteps;
          }
          // Cut at its front where it begins in a pause, else at its end.
          const bool frontCut = !timeline->videoTime(placement.start.seconds());
          const size_t before = [&] {
            std::lock_guard<std::mutex> guard(media.state->mutex);
            return media.state->audio.size();
          }();
          recorder->recordAudio(buffer, AudioTrack::system);
          std::lock_guard<std::mutex> guard(media.state->mutex);
          if (media.state->audio.size() > before) {
            const int64_t appended = media.state->audio.back().numSamples;
            const int64_t cut = frontCut ? kept - appended : 0;
            trueStarts.push_back(timeline->position(keptStart + cut / double(kRate) * c.clockRatio));
            written += appended;
          }
        }
      });
    }

    std::lock_guard<std::mutex> guard(media.state->mutex);
    const auto& appended = media.state->audio;
    ASSERT_EQ(appended.size(), trueStarts.size());
    double worst = 0;
    double worstAt = 0;
    for (size_t i = 0; i < appended.size(); ++i) {
      const double offset = appended[i].time.seconds() - trueStarts[i];
      if (std::fabs(offset) > std::fabs(worst)) {
        worst = offset;
        worstAt = trueStarts[i];
      }
    }
    EXPECT_LE(std::fabs(worst), 0.025) << "audio sits " << worst * 1000 << " ms off host time at " << worstAt
                                       << " s";
    // The drift is corrected by cutting a little, never by losing much:
    // a 0.1% clock error is 0.1% of the samples.
    const double recorded = double(produced) - paused / c.clockRatio * kRate;
    const double lost = 1.0 - double(written) / recorded;
    EXPECT_LT(lost, 0.002) << lost;
    EXPECT_GT(offered, 0);
    EXPECT_GE(appended.back().time.seconds(), kHour - paused - 1);
    EXPECT_GE(clock.anchorCount(), 1);
    if (c.pauseEvery > 0) {
      EXPECT_GE(pauseSteps, 2 * 300);
    }
  }
}

}  // namespace
}  // namespace vireo
