#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>

#include "capture/recorder.h"
#include "platform/fake/fake_media_writer.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "tests/support/media_probe.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

using test::TempDir;

// A tone chunk of `samples` frames stamped at host time `at`.
AudioSampleBuffer tone(double at, int64_t samples, double rate, int channels, bool withDuration = true,
                       double freq = 440) {
  auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(samples * channels));
  for (int64_t j = 0; j < samples; ++j) {
    float v = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * freq * (at + j / rate)));
    for (int c = 0; c < channels; ++c) (*data)[j * channels + c] = v;
  }
  AudioSampleBuffer b;
  b.data = std::move(data);
  b.format = AudioFormat{rate, channels};
  b.numSamples = samples;
  b.presentationTime = MediaTime::fromSeconds(at, 1'000'000'000);
  if (withDuration) b.duration = MediaTime::fromSeconds(samples / rate, 1'000'000'000);
  return b;
}

FinishResult finishAndWait(Recorder& recorder, double stop) {
  std::promise<FinishResult> result;
  recorder.finish(stop, [&](FinishResult r) { result.set_value(r); });
  return result.get_future().get();
}

// A recorder on the fake media writer: what reaches the writer is recorded.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { make(30); }

  void make(int fps, bool system = true, bool mic = false) {
    recorder.reset();
    media.state = std::make_shared<FakeMediaWriter::State>();
    auto created = CaptureWriter::create(media, dir.file("out.mp4"), 64, 48, fps, system, mic, true, "auto");
    ASSERT_TRUE(created.writer);
    writer = created.writer;
    ASSERT_FALSE(writer->begin().has_value());
    timeline = std::make_shared<Timeline>();
    recorder = std::make_shared<Recorder>(writer, timeline);
    firstFrames.clear();
    fatals.clear();
    recorder->onFirstFrame = [this](double h) { firstFrames.push_back(h); };
    recorder->onFatal = [this](std::string m) { fatals.push_back(std::move(m)); };
  }
  void video(double h) {
    recorder->queue().sync([&] { recorder->recordVideoFrame(writer->pixelBufferPool()->createPixelBuffer(), h); });
  }
  void audio(const AudioSampleBuffer& b, AudioTrack track = AudioTrack::system) {
    recorder->queue().sync([&] { recorder->recordAudio(b, track); });
  }
  void setReady(bool ready) {
    std::lock_guard<std::mutex> guard(media.state->mutex);
    media.state->ready = ready;
  }
  std::vector<int64_t> videoTicks() {
    std::lock_guard<std::mutex> guard(media.state->mutex);
    std::vector<int64_t> out;
    for (const MediaTime& t : media.state->videoTimes) out.push_back(t.value);
    return out;
  }
  std::vector<int64_t> audioTicks() {
    std::lock_guard<std::mutex> guard(media.state->mutex);
    std::vector<int64_t> out;
    for (const auto& a : media.state->audio) {
      EXPECT_EQ(a.time.timescale, 48000);
      out.push_back(a.time.value);
    }
    return out;
  }

  TempDir dir;
  FakeMediaService media;
  std::shared_ptr<CaptureWriter> writer;
  std::shared_ptr<Timeline> timeline;
  std::shared_ptr<Recorder> recorder;
  std::vector<double> firstFrames;
  std::vector<std::string> fatals;
};

TEST_F(RecorderTest, VideoFramesAreWrittenDroppedOrIgnoredByTheTimingRules) {
  struct Case {
    const char* name;
    std::vector<double> hosts;
    std::optional<std::pair<double, double>> pause;  // closed before the frames arrive
    std::optional<double> cutoff;
    std::vector<int64_t> ticks;  // written, on the 1/90000 scale
    int64_t dropped;
  } cases[] = {
      {"steady frames", {100.0, 100.5, 101.0}, {}, {}, {0, 45000, 90000}, 0},
      {"same tick: the second is dropped", {100.0, 100.000005, 100.5}, {}, {}, {0, 45000}, 1},
      {"older than the last written: dropped", {100.0, 100.5, 100.2}, {}, {}, {0, 45000}, 1},
      {"frame in a pause: neither written nor counted",
       {100.0, 101.5, 102.0, 102.5},
       std::pair{101.0, 102.0},
       {},
       {0, 90000, 135000},
       0},
      {"after the cut: ignored; exactly at it: handled", {100.0, 101.0, 101.001}, {}, 101.0, {0, 90000}, 0},
      {"before the origin after it was fixed: ignored", {100.0, 99.0, 100.5}, {}, {}, {0, 45000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    if (c.pause) {
      timeline->pause(c.pause->first);
      timeline->resume(c.pause->second);
    }
    if (c.cutoff) recorder->setCutoff(*c.cutoff);
    for (double h : c.hosts) video(h);
    EXPECT_EQ(videoTicks(), c.ticks);
    EXPECT_EQ(recorder->frames(), static_cast<int64_t>(c.ticks.size()));
    EXPECT_EQ(recorder->dropped(), c.dropped);
    EXPECT_TRUE(fatals.empty());
  }
}

TEST_F(RecorderTest, BusyInputDropsTheFrameAndFirstFrameIsReportedOnceWhenAFrameIsWritten) {
  struct Case {
    const char* name;
    std::vector<bool> ready;  // the input's readiness for each frame
    std::vector<int64_t> ticks;
    int64_t dropped;
  } cases[] = {
      {"origin frame written", {true, true, true}, {0, 3000, 6000}, 0},
      // The frame that fixed the origin is dropped: the first written frame
      // still reports, with the origin's time (video time 0).
      {"origin frame dropped", {false, true, true}, {3000, 6000}, 1},
      {"two dropped", {false, false, true}, {6000}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    for (size_t i = 0; i < c.ready.size(); ++i) {
      setReady(c.ready[i]);
      video(50.0 + i / 30.0);
    }
    EXPECT_EQ(videoTicks(), c.ticks);
    EXPECT_EQ(recorder->dropped(), c.dropped);
    ASSERT_EQ(firstFrames.size(), 1u);
    EXPECT_DOUBLE_EQ(firstFrames[0], 50.0);
    EXPECT_EQ(timeline->origin(), 50.0);
  }
}

TEST_F(RecorderTest, NoFirstFrameReportWhileNothingIsWritten) {
  setReady(false);
  video(50.0);
  video(50.1);
  EXPECT_TRUE(firstFrames.empty());
  EXPECT_EQ(recorder->frames(), 0);
  EXPECT_EQ(recorder->dropped(), 2);
}

TEST_F(RecorderTest, WriteFailureIsReportedOnceAndClosesTheRecorder) {
  struct Case {
    const char* name;
    bool failOnAudio;
    const char* message;
  } cases[] = {
      {"video", false, "video write failed: No space left on device (-28)"},
      {"audio", true, "system audio write failed: No space left on device (-28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    video(10.0);
    media.state->appendError = MediaError{"No space left on device", -28};
    media.state->refuseAppends = true;
    if (c.failOnAudio) audio(tone(10.01, 1024, 48000, 2));
    video(10.1);
    video(10.2);
    audio(tone(10.05, 1024, 48000, 2));
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0], c.message);
    EXPECT_EQ(recorder->frames(), 1);
    EXPECT_EQ(recorder->dropped(), 0);
  }
}

TEST_F(RecorderTest, AudioIsLinedUpEndToEndPerTrack) {
  const double chunk = 1024.0 / 48000.0;
  struct Case {
    const char* name;
    double secondStart;  // seconds after the first buffer's end
    std::optional<double> secondAt;  // video seconds it is written at, or left out
  } cases[] = {
      {"20 ms after: its own time, gap kept", 0.020, 1.0 + chunk + 0.020},
      {"30 ms overlap: moved to the end", -0.030, 1.0 + chunk},
      {"60 ms overlap: left out", -0.060, std::nullopt},
      {"exactly at the end", 0.0, 1.0 + chunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    video(100.0);
    audio(tone(101.0, 1024, 48000, 2));
    audio(tone(101.0 + chunk + c.secondStart, 1024, 48000, 2));
    std::vector<int64_t> expected = {48000};
    if (c.secondAt) expected.push_back(std::llround(*c.secondAt * 48000));
    EXPECT_EQ(audioTicks(), expected);
  }
}

TEST_F(RecorderTest, AudioIsLeftOutBeforeTheFirstFrameInPausesAfterTheCutAndForMissingTracks) {
  make(30, /*system=*/true, /*mic=*/false);
  audio(tone(100.5, 1024, 48000, 2));  // before any frame is written, though after the origin-to-be
  video(100.0);
  audio(tone(100.2, 1024, 48000, 1), AudioTrack::mic);  // no mic track
  AudioSampleBuffer notReady = tone(100.3, 1024, 48000, 2);
  notReady.dataReady = false;
  audio(notReady);
  timeline->pause(101.0);
  timeline->resume(102.0);
  audio(tone(101.5, 1024, 48000, 2));  // in the pause
  recorder->setCutoff(103.0);
  audio(tone(103.0, 1024, 48000, 2));  // starts at the cut: written whole
  audio(tone(103.5, 1024, 48000, 2));  // after the cut
  EXPECT_EQ(audioTicks(), (std::vector<int64_t>{96000}));
}

TEST_F(RecorderTest, AudioReachingPastTheFirstFrameOrAPauseKeepsItsSamplesFromThereOn) {
  struct Case {
    const char* name;
    double at;  // host time of a buffer of 1024 samples at 48 kHz
    std::optional<int64_t> dropped;  // samples cut from its front; nothing: left out
    int64_t tick;                    // where the rest is written (1/48000 s)
  } cases[] = {
      // The first audio sample lands within a millisecond of the first frame.
      {"10 ms before the first frame", 100.0 - 480 / 48000.0, 480, 0},
      {"480.3 samples before it: the 481st is the first after it", 100.0 - 480.3 / 48000.0, 481, 1},
      {"ending at the first frame", 100.0 - 1024 / 48000.0, std::nullopt, 0},
      {"across the end of a pause", 102.0 - 100 / 48000.0, 100, 48000},
      {"wholly in the pause", 101.5, std::nullopt, 0},
  };
  const int64_t samples = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    timeline->pause(101.0);
    timeline->resume(102.0);
    video(100.0);
    const AudioSampleBuffer buffer = tone(c.at, samples, 48000, 2);
    audio(buffer);
    std::lock_guard<std::mutex> guard(media.state->mutex);
    const auto& written = media.state->audio;
    if (!c.dropped) {
      EXPECT_TRUE(written.empty());
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].time.value, c.tick);
    EXPECT_EQ(written[0].time.timescale, 48000);
    EXPECT_EQ(written[0].numSamples, samples - *c.dropped);
    // The samples kept are the buffer's last ones, in both channels.
    const std::vector<float> rest(buffer.data->begin() + *c.dropped * 2, buffer.data->end());
    ASSERT_TRUE(written[0].data);
    EXPECT_EQ(*written[0].data, rest);
  }
}

// Continuous audio through many pauses, delivered as the PulseAudio source
// delivers it (its 10 ms fragments, or uneven pieces, each handed over a
// little after its last sample) while pauses open and close: every sample
// outside the pauses reaches the file at its own video time, and none from
// inside a pause does, so the audio after the last resume is as much in step
// with the video as after the first.
TEST_F(RecorderTest, AudioStaysOnVideoTimeThroughManyPauses) {
  struct Case {
    const char* name;
    double rate;
    std::vector<int64_t> sizes;  // buffer lengths in samples, used in turn
  } cases[] = {
      {"10 ms fragments at 48 kHz", 48000, {480}},
      {"10 ms fragments at 44.1 kHz", 44100, {441}},
      {"1024-sample buffers", 48000, {1024}},
      {"uneven pieces", 48000, {480, 237, 719, 512, 480, 301}},
  };
  constexpr double kOrigin = 100.0;      // host time of the first frame
  constexpr double kAudioStart = 99.99;  // the source starts a little earlier
  constexpr double kEnd = 112.0;
  constexpr double kDelivery = 0.004;  // a buffer reaches the recorder this long after its last sample
  constexpr int kPauses = 9;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    // What reaches the recorder, in the order it arrives.
    struct Arrival {
      double at;
      char kind;  // 'v' frame, 'a' audio buffer, 'p' pause, 'r' resume
      double h;   // host time of the frame, the pause or the resume
      int64_t first = 0;  // audio: index of the buffer's first sample
      int64_t count = 0;
    };
    std::vector<Arrival> arrivals;
    for (int i = 0; kOrigin + i / 30.0 < kEnd; ++i) arrivals.push_back({kOrigin + i / 30.0, 'v', kOrigin + i / 30.0});
    for (int k = 0; k < kPauses; ++k) {
      const double start = 100.5 + k * 1.1 + 0.0123 * k;  // not on a buffer boundary
      const double end = start + 0.3 + 0.07 * k;
      arrivals.push_back({start, 'p', start});
      arrivals.push_back({end, 'r', end});
    }
    int64_t total = 0;
    for (size_t n = 0; kAudioStart + total / c.rate < kEnd; ++n) {
      const int64_t count = c.sizes[n % c.sizes.size()];
      arrivals.push_back({kAudioStart + (total + count) / c.rate + kDelivery, 'a', 0, total, count});
      total += count;
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    for (const Arrival& a : arrivals) {
      switch (a.kind) {
        case 'v': video(a.h); break;
        case 'p': timeline->pause(a.h); break;
        case 'r': timeline->resume(a.h); break;
        case 'a': {
          // Channel 0 carries each sample's index, so the file shows which samples it got.
          auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(a.count * 2), 0.0f);
          for (int64_t j = 0; j < a.count; ++j) (*data)[j * 2] = static_cast<float>(a.first + j);
          AudioSampleBuffer b;
          b.data = std::move(data);
          b.format = AudioFormat{c.rate, 2};
          b.numSamples = a.count;
          b.presentationTime = MediaTime::fromSeconds(kAudioStart + a.first / c.rate, 1'000'000'000);
          b.duration = MediaTime{a.count, static_cast<int32_t>(c.rate)};
          audio(b);
          break;
        }
      }
    }
    ASSERT_FALSE(timeline->isPaused());
    ASSERT_EQ(timeline->pausesInVideoTime().size(), size_t(kPauses));

    auto hostTimeOf = [&](int64_t sample) { return kAudioStart + sample / c.rate; };
    int64_t recordable = 0;  // samples the recording holds: after the origin, outside the pauses
    for (int64_t i = 0; i < total; ++i) recordable += timeline->videoTime(hostTimeOf(i)).has_value();

    std::lock_guard<std::mutex> guard(media.state->mutex);
    int64_t written = 0;
    double worst = 0;  // seconds between a buffer's place in the file and its samples' video time
    for (const auto& w : media.state->audio) {
      ASSERT_TRUE(w.data);
      ASSERT_GT(w.numSamples, 0);
      const auto first = static_cast<int64_t>((*w.data)[0]);
      const auto last = static_cast<int64_t>((*w.data)[(w.numSamples - 1) * 2]);
      ASSERT_EQ(last - first, w.numSamples - 1) << "the buffer's samples are not consecutive";
      const std::optional<double> from = timeline->videoTime(hostTimeOf(first));
      const std::optional<double> to = timeline->videoTime(hostTimeOf(last));
      ASSERT_TRUE(from && to) << "sample " << (from ? last : first) << " from a pause was written";
      EXPECT_NEAR(*to - *from, (w.numSamples - 1) / c.rate, 1e-6) << "a pause inside a written buffer";
      const double offset = w.time.seconds() - *from;
      if (std::fabs(offset) > std::fabs(worst)) worst = offset;
      written += w.numSamples;
    }
    EXPECT_LE(std::fabs(worst), 1.0 / c.rate) << "audio sits " << worst * c.rate << " samples off its video time";
    EXPECT_EQ(written, recordable);
  }
}

TEST_F(RecorderTest, AudioWithoutDurationCountsItsSamples) {
  struct Case {
    const char* name;
    std::optional<AudioFormat> format;
    int64_t samples;
    double length;  // seconds the track grows by
  } cases[] = {
      {"48 kHz", AudioFormat{48000, 2}, 1024, 1024.0 / 48000},
      {"44.1 kHz", AudioFormat{44100, 1}, 1024, 1024.0 / 44100},
      {"no format: 48 kHz assumed", std::nullopt, 960, 960.0 / 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    video(100.0);
    AudioSampleBuffer first = tone(100.5, c.samples, 48000, 2, /*withDuration=*/false);
    first.format = c.format;
    audio(first);
    // A buffer 10 ms into the first one's end moves to exactly that end.
    audio(tone(100.5 + c.length - 0.010, 1024, 48000, 2));
    auto ticks = audioTicks();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1], std::llround((0.5 + c.length) * 48000));
  }
}

TEST_F(RecorderTest, FinishEndsAtTheStopPositionAndRepeatsAStillFrame) {
  struct Case {
    const char* name;
    int fps;
    double stop;  // host seconds; the last frame is at 110 (video 10 s)
    std::optional<std::pair<double, double>> openPause;  // opened before the stop
    double durationMs;
    std::vector<double> repeats;  // video seconds
  } cases[] = {
      {"stop just after the last frame", 30, 110.02, {}, 10000.0 + 1000.0 / 30, {}},
      // One repeat a second up to the last interval, then one for the end.
      {"screen stood still", 30, 112.0, {}, 12000.0, {11.0, 12.0 - 1.0 / 30}},
      {"fps 1: one-second interval", 1, 110.5, {}, 11000.0, {}},
      {"fps 0: one-second interval", 0, 113.0, {}, 13000.0, {11.0, 12.0}},
      {"stopped while paused: ends at the pause start", 30, 115.0, std::pair{111.0, 0.0}, 11000.0,
       {11.0 - 1.0 / 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.fps);
    video(100.0);
    video(110.0);
    if (c.openPause) timeline->pause(c.openPause->first);
    FinishResult r = finishAndWait(*recorder, c.stop);
    ASSERT_EQ(r.kind, FinishResult::Kind::done);
    EXPECT_NEAR(r.durationMs, c.durationMs, 1e-6);
    std::vector<int64_t> ticks = {0, 900000};
    for (double at : c.repeats) ticks.push_back(std::llround(at * 90000));
    EXPECT_EQ(videoTicks(), ticks);
    EXPECT_EQ(recorder->frames(), static_cast<int64_t>(ticks.size()));
    ASSERT_TRUE(media.state->sessionEnd.has_value());
    EXPECT_EQ(media.state->sessionEnd->value, std::llround(c.durationMs / 1000 * 90000));
    // Nothing is accepted after the finish began.
    video(110.01);
    EXPECT_EQ(recorder->frames(), static_cast<int64_t>(ticks.size()));
  }
}

TEST_F(RecorderTest, AStillScreenRepeatsItsLastPictureOftenWithoutCostingARealFrame) {
  struct Step {
    char kind;  // 'v' a frame taken at host time h, 't' a still-screen check at h, 'p' pause, 'c' cut
    double h;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> ticks;  // written, on the 1/90000 scale
    int repeats;
  };
  // Host times and written ticks in units of the still interval, after a picture at host time 100.
  const double still = Recorder::kStillFrameSeconds;
  auto at = [&](double intervals) { return 100 + intervals * still; };
  auto tick = [&](double intervals) { return std::llround(intervals * still * 90000); };
  const Case cases[] = {
      {"no frame yet: nothing to repeat", {{'t', 101}}, {}, 0},
      {"less than the interval after the picture", {{'v', 100}, {'t', at(0.4)}, {'t', at(0.96)}}, {0}, 0},
      {"the interval after the picture, and after that repeat",
       {{'v', 100}, {'t', at(1)}, {'t', at(1.6)}, {'t', at(2.4)}}, {0, tick(1), tick(2.4)}, 2},
      {"a changed picture restarts the interval",
       {{'v', 100}, {'t', at(1)}, {'v', at(1.2)}, {'t', at(2)}, {'t', at(2.4)}},
       {0, tick(1), tick(1.2), tick(2.4)}, 2},
      {"paused: the pause is no still screen", {{'v', 100}, {'p', 100.5}, {'t', 103}}, {0}, 0},
      {"after the cut: nothing", {{'v', 100}, {'c', 100.5}, {'t', 103}}, {0}, 0},
      // The check ran on the queue before a frame taken just ahead of it.
      {"a frame taken before the repeat follows it by one tick",
       {{'v', 100}, {'t', at(1.2)}, {'v', at(1.12)}}, {0, tick(1.2), tick(1.2) + 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(30);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case 'v': video(step.h); break;
        case 't': recorder->queue().sync([&] { recorder->repeatStillFrame(step.h); }); break;
        case 'p': timeline->pause(step.h); break;
        case 'c': recorder->setCutoff(step.h); break;
      }
    }
    EXPECT_EQ(videoTicks(), c.ticks);
    EXPECT_EQ(media.state->repeatedFrames, c.repeats);
    EXPECT_EQ(recorder->frames(), static_cast<int64_t>(c.ticks.size()));
    EXPECT_EQ(recorder->dropped(), 0);
  }
}

TEST_F(RecorderTest, FinishWithoutFramesDeletesTheFileAndFailuresPassTheMessage) {
  {
    SCOPED_TRACE("no frames");
    std::ofstream(writer->url()) << "partial";
    FinishResult r = finishAndWait(*recorder, 10.0);
    EXPECT_EQ(r.kind, FinishResult::Kind::noFrames);
    EXPECT_EQ(media.state->cancels, 1);
    EXPECT_FALSE(std::filesystem::exists(writer->url()));
  }
  {
    SCOPED_TRACE("writer cannot complete the file");
    make(30);
    video(10.0);
    media.state->finishSucceeds = false;
    media.state->finishError = MediaError{"Input/output error", -5};
    FinishResult r = finishAndWait(*recorder, 11.0);
    EXPECT_EQ(r.kind, FinishResult::Kind::failed);
    EXPECT_EQ(r.message, "Input/output error");
  }
}

TEST_F(RecorderTest, DiscardCancelsTheWriterAndClosesTheRecorder) {
  video(10.0);
  std::ofstream(writer->url()) << "partial";
  recorder->discard();
  video(10.1);
  EXPECT_EQ(media.state->cancels, 1);
  EXPECT_EQ(recorder->frames(), 1);
  EXPECT_FALSE(std::filesystem::exists(writer->url()));
}

TEST(RetimeSampleBuffer, MovesTheTimeAndSharesTheSamples) {
  AudioSampleBuffer b = tone(12.5, 1024, 44100, 1);
  auto copy = retimeSampleBuffer(b, MediaTime{96000, 48000});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->presentationTime.seconds(), 2.0);
  EXPECT_EQ(copy->data.get(), b.data.get());
  EXPECT_EQ(copy->duration.value, b.duration.value);
  EXPECT_EQ(copy->numSamples, 1024);
  b.presentationTime = MediaTime{};
  EXPECT_FALSE(retimeSampleBuffer(b, MediaTime{96000, 48000}).has_value());
}

// The recorder on the FFmpeg writer, read back with ffprobe.
class RecordedFileTest : public ::testing::Test {
 protected:
  // Hands `seconds` of frames at `fps` and both tones (system 48 kHz stereo
  // and mic 44.1 kHz mono, 1024-frame chunks) on a simulated clock from
  // `base`, as a live source would, then finishes at `stop`.
  FinishResult record(Recorder& r, CaptureWriter& w, double base, int fps, double seconds, double stop) {
    int frames = static_cast<int>(std::lround(seconds * fps));
    int64_t systemDone = 0;
    int64_t micDone = 0;
    for (int i = 0; i < frames; ++i) {
      double t = base + static_cast<double>(i) / fps;
      auto buffer = w.pixelBufferPool()->createPixelBuffer();
      // Noise: every frame costs the encoder its full bit rate.
      for (int y = 0; y < buffer->height(); ++y) {
        uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
        for (int x = 0; x < buffer->width() * 4; ++x) {
          noise ^= noise << 13;
          noise ^= noise >> 7;
          noise ^= noise << 17;
          row[x] = static_cast<uint8_t>(noise);
        }
      }
      r.queue().sync([&] {
        r.recordVideoFrame(buffer, t);
        while (base + (systemDone + 1024) / 48000.0 <= t) {
          r.recordAudio(tone(base + systemDone / 48000.0, 1024, 48000, 2), AudioTrack::system);
          systemDone += 1024;
        }
        while (base + (micDone + 1024) / 44100.0 <= t) {
          r.recordAudio(tone(base + micDone / 44100.0, 1024, 44100, 1, true, 660), AudioTrack::mic);
          micDone += 1024;
        }
      });
    }
    return finishAndWait(r, stop);
  }

  TempDir dir;
  FfmpegMediaService media;
  uint64_t noise = 0x9E3779B97F4A7C15ull;
};

TEST_F(RecordedFileTest, FileHoldsTheFramesAndAudioTracksForTheReportedDuration) {
  const int fps = 30;
  std::string path = dir.file("rec.mp4");
  auto created = CaptureWriter::create(media, path, 160, 120, fps, true, true, false, "auto");
  ASSERT_TRUE(created.writer) << created.error.description;
  ASSERT_FALSE(created.writer->begin().has_value());
  auto timeline = std::make_shared<Timeline>();
  Recorder recorder(created.writer, timeline);
  std::vector<std::string> fatals;
  recorder.onFatal = [&](std::string m) { fatals.push_back(m); };
  // 3 s of frames, then 1 s of a still screen before the stop.
  FinishResult r = record(recorder, *created.writer, 500.0, fps, 3.0, 504.0);
  ASSERT_EQ(r.kind, FinishResult::Kind::done) << r.message;
  EXPECT_TRUE(fatals.empty());
  EXPECT_DOUBLE_EQ(r.durationMs, 4000.0);
  EXPECT_EQ(recorder.frames(), 91);  // 90 and the repeated last one
  EXPECT_EQ(recorder.dropped(), 0);

  auto video = test::probeStreams(path, "video");
  ASSERT_EQ(video.size(), 1u) << test::probeFile(path).dump();
  EXPECT_NEAR(std::stod(video[0].value("duration", "0")) * 1000, r.durationMs, 0.05);
  EXPECT_EQ(static_cast<int64_t>(test::probePackets(path).size()), recorder.frames());
  EXPECT_EQ(test::decodedVideoFrames(path), recorder.frames());

  struct Track {
    int channels;
    double freq;
  } tracks[] = {{2, 440}, {1, 660}};  // system first
  auto audio = test::probeStreams(path, "audio");
  ASSERT_EQ(audio.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio[i].value("codec_name", ""), "aac");
    EXPECT_EQ(audio[i].value("sample_rate", ""), "48000");
    EXPECT_EQ(audio[i].value("channels", 0), tracks[i].channels);
    // Audio covers the recorded span (3 s of tones) and never outlasts the file.
    double seconds = std::stod(audio[i].value("duration", "0"));
    EXPECT_GT(seconds, 2.9);
    EXPECT_LE(seconds, r.durationMs / 1000 + 1024.0 / 48000);
    // Each tone sounds at its own video time: the sample at video time v is
    // the tone's value at host time 500 + v.
    std::vector<float> pcm = test::decodeAudioChannel(path, static_cast<int>(i));
    for (double v : {0.5, 1.5, 2.5}) {
      SCOPED_TRACE(v);
      size_t at = static_cast<size_t>(v * 48000);
      ASSERT_GT(pcm.size(), at + 100);
      double worst = 0;
      for (size_t k = 0; k < 100; ++k) {
        double expected = 0.2 * std::sin(2 * std::numbers::pi * tracks[i].freq * (500.0 + (at + k) / 48000.0));
        worst = std::max(worst, std::fabs(pcm[at + k] - expected));
      }
      EXPECT_LT(worst, 0.01);
    }
  }
}

TEST(RecorderOwnership, TheLastOwnerLettingGoOnTheQueueLeavesQueuedWorkARecorder) {
  TempDir dir;
  FakeMediaService media;
  auto created = CaptureWriter::create(media, dir.file("out.mp4"), 64, 48, 30, false, false, false, "auto");
  ASSERT_TRUE(created.writer);
  ASSERT_FALSE(created.writer->begin().has_value());
  std::weak_ptr<CaptureWriter> writer = created.writer;
  auto recorder = std::make_shared<Recorder>(std::move(created.writer), std::make_shared<Timeline>());
  // Another owner, as the pattern source is, lets go from a work item on the
  // recorder's own queue while a finish waits behind it.
  auto owner = std::make_shared<std::shared_ptr<Recorder>>(recorder);
  std::promise<void> gate;
  std::promise<bool> aliveAfterRelease;
  recorder->queue().async([owner, writer, opened = gate.get_future().share(), &aliveAfterRelease] {
    opened.wait();
    owner->reset();
    aliveAfterRelease.set_value(!writer.expired());
  });
  std::promise<FinishResult> finished;
  recorder->finish(10.0, [&](FinishResult r) { finished.set_value(r); });
  recorder.reset();
  gate.set_value();
  EXPECT_TRUE(aliveAfterRelease.get_future().get()) << "the recorder was destroyed with work still queued";
  EXPECT_EQ(finished.get_future().get().kind, FinishResult::Kind::noFrames);
  std::lock_guard<std::mutex> guard(media.state->mutex);
  EXPECT_EQ(media.state->cancels, 1);
}

// A small tmpfs that fills up while recording. Mounting needs root; the test
// fails (not skips) when it cannot mount.
class FullDisk {
 public:
  explicit FullDisk(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~FullDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(RecordedFileTest, FullDiskFailsTheRecordingWithOneReport) {
  FullDisk disk(dir.file("small"));
  ASSERT_TRUE(disk.mounted()) << "mounting a tmpfs failed: " << std::strerror(errno);
  std::string path = dir.file("small/rec.mp4");
  auto created = CaptureWriter::create(media, path, 320, 240, 30, false, false, false, "h264");
  ASSERT_TRUE(created.writer) << created.error.description;
  ASSERT_FALSE(created.writer->begin().has_value());
  Recorder recorder(created.writer, std::make_shared<Timeline>());
  std::vector<std::string> fatals;
  recorder.onFatal = [&](std::string m) { fatals.push_back(m); };
  FinishResult r = record(recorder, *created.writer, 10.0, 30, 6.0, 16.0);
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0], "video write failed: No space left on device (-28)");
  EXPECT_EQ(r.kind, FinishResult::Kind::failed);
  EXPECT_EQ(r.message, "No space left on device (-28)");
  EXPECT_GT(recorder.frames(), 0);
}

}  // namespace
}  // namespace vireo
