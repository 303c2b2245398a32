/*
 * Drives the capture on fake screen and media services, with no real display or encoder behind it.
 * The fixture begins a writer, joins it to a timeline in a recorder, and gives that recorder to
 * the capture. Tests start the capture, then call its output methods on the recorder's queue, as a
 * stream would. What comes out is read from the start result, the timeline's origin, the
 * recorder's frame count and the fake writer's state, which is guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "capture/screen_capture.h"
#include "platform/fake/fake_media_writer.h"
#include "platform/fake/fake_screen_capture_service.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

class ScreenCaptureTest : public ::testing::Test {
 protected:
  // Table tests call this again for each case, so the service and the request are put back to
  // their defaults first. Without that, a missing content list or a stream hook from one case
  // would spoil the next.
  void SetUp() override {
    service = FakeScreenCaptureService{};
    params = CaptureRequest{};
    // The three flags ask for a system audio track, a mic track and live mode. The writer
    // therefore has both audio inputs, whatever audio the request of a test turns on.
    auto created = CaptureWriter::create(media, dir.file("out.mp4"), 64, 48, 30, true, true, true, "auto");
    ASSERT_TRUE(created.writer);
    writer = created.writer;
    ASSERT_FALSE(writer->begin().has_value());
    timeline = std::make_shared<Timeline>();
    recorder = std::make_shared<Recorder>(writer, timeline);
    // Display 9 comes second in the list, so a capture that simply took the first display would
    // fail the tests.
    service.content = ShareableContent{{{7, {0, 0, 640, 480}}, {9, {640, 0, 640, 480}}}, {{42}, {43}, {44}}};
    capture = ScreenCapture::create(service, recorder);
    params.displayId = 9;
    params.fps = 30;
    geometry.width = 64;
    geometry.height = 48;
  }

  // Turns the callback into a return value. The callback refers to a promise on this stack frame,
  // so the wait on the future has to come before the return; a start that never calls back would
  // hang the test here.
  CaptureStartResult start() {
    std::promise<CaptureStartResult> result;
    capture->start(params, geometry, [&](CaptureStartResult r) { result.set_value(std::move(r)); });
    return result.get_future().get();
  }
  // A complete frame (or one with `status`) stamped `p`, handled on the recorder's queue.
  void frame(double p, std::optional<FrameStatus> status = FrameStatus::complete) {
    // The buffer comes from the writer's own pool, so its size fits the video track. Because sync
    // returns after the handler has run, a test can check the effects on its next line.
    VideoSample sample{writer->pixelBufferPool()->createPixelBuffer(), p, status};
    recorder->queue().sync([&] { capture->didOutputVideo(sample); });
  }
  // Delivers 1024 stereo frames, which is why the data holds 2048 floats; at 48 kHz that is about
  // 21 ms of sound. The time is given on the stream's clock, before any offset is added.
  void audio(double at, StreamOutputType type) {
    AudioSampleBuffer b;
    b.data = std::make_shared<std::vector<float>>(2048, 0.1f);
    b.format = AudioFormat{48000, 2};
    b.numSamples = 1024;
    b.presentationTime = MediaTime::fromSeconds(at, 1'000'000'000);
    recorder->queue().sync([&] { capture->didOutputAudio(b, type); });
  }
  size_t audioAppends() {
    std::lock_guard<std::mutex> guard(media.state->mutex);
    return media.state->audio.size();
  }

  test::TempDir dir;
  FakeMediaService media;
  FakeScreenCaptureService service;
  std::shared_ptr<CaptureWriter> writer;
  std::shared_ptr<Timeline> timeline;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<ScreenCapture> capture;
  CaptureRequest params;
  Geometry geometry;
};

TEST(MatchWindows, KeepsTheContentsOrderAndOnlyRequestedNumbers) {
  std::vector<CaptureWindow> windows{{5}, {3}, {9}, {3}};
  // Window 5 was not asked for and 100 does not exist, so both drop out without an error. The
  // number 3 occurs twice in the content and is kept twice, giving 3, 9, 3.
  auto matched = matchWindows(windows, {3, 9, 100});
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_EQ(matched[0].windowId, 3u);
  EXPECT_EQ(matched[1].windowId, 9u);
  EXPECT_EQ(matched[2].windowId, 3u);
  EXPECT_TRUE(matchWindows(windows, {}).empty());
}

TEST(MakeConfiguration, FollowsTheParameters) {
  CaptureRequest params;
  params.fps = 24;
  params.debugShowCursor = true;
  params.systemAudio = true;
  params.microphone = true;
  params.micDeviceId = "usb-mic";
  Geometry geometry;
  geometry.width = 1280;
  geometry.height = 720;
  geometry.sourceRect = Rect{10, 20, 1280, 720};
  StreamConfiguration c = makeConfiguration(params, geometry);
  EXPECT_EQ(c.width, 1280);
  EXPECT_EQ(c.height, 720);
  EXPECT_EQ(c.sourceRect, geometry.sourceRect);
  EXPECT_FALSE(c.scalesToFit);
  EXPECT_EQ(c.minimumFrameIntervalFps, 24);
  EXPECT_TRUE(c.showsCursor);
  EXPECT_EQ(c.queueDepth, 8);
  EXPECT_TRUE(c.capturesAudio);
  EXPECT_TRUE(c.excludesCurrentProcessAudio);
  EXPECT_EQ(c.sampleRate, 48000);
  EXPECT_EQ(c.channelCount, 2);
  EXPECT_TRUE(c.capturesMicrophone);
  EXPECT_EQ(c.microphoneDeviceId, "usb-mic");

  // A default request leaves the optional parts off, and a geometry without a source rectangle
  // must stay without one instead of turning into an empty rectangle.
  StreamConfiguration plain = makeConfiguration(CaptureRequest{}, Geometry{});
  EXPECT_FALSE(plain.showsCursor);
  EXPECT_FALSE(plain.capturesAudio);
  EXPECT_FALSE(plain.capturesMicrophone);
  EXPECT_FALSE(plain.sourceRect.has_value());
}

TEST_F(ScreenCaptureTest, StartFailuresGiveTheirMessages) {
  struct Case {
    const char* what;
    // Runs after SetUp and before start. Stream errors go through configureStream, because the
    // stream they belong to does not exist until start creates it.
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"no content, with an error", [&] { service.content.reset(); service.contentError = CaptureError{"denied", 3}; },
       "can't list screen content: denied"},
      {"no content, no error", [&] { service.content.reset(); }, "can't list screen content: unknown"},
      {"display not offered", [&] { params.displayId = 8; }, "display 8 is not capturable"},
      {"output refused",
       [&] { service.configureStream = [](FakeCaptureStream& s) { s.addOutputError = CaptureError{"busy", 1}; }; },
       "can't add stream output: busy"},
      {"stream does not start",
       [&] { service.configureStream = [](FakeCaptureStream& s) { s.startError = CaptureError{"no audio server", 2}; }; },
       "capture did not start: no audio server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange();
    CaptureStartResult result = start();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST_F(ScreenCaptureTest, StartExcludesFoundWindowsAndReportsTheMissingOnesSorted) {
  // 42 is given twice but excluded once. 7 is the number of a display, not of a window, so it
  // counts as missing along with 3. Window 43 was not named and stays in the picture.
  params.excludeWindowIds = {42, 7, 44, 42, 3};
  params.systemAudio = true;
  CaptureStartResult result = start();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.missingWindows, (std::vector<uint32_t>{3, 7}));
  FakeCaptureStream* stream = service.lastStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->filter.display.displayId, 9u);
  ASSERT_EQ(stream->filter.excludedWindows.size(), 2u);
  EXPECT_EQ(stream->filter.excludedWindows[0].windowId, 42u);
  EXPECT_EQ(stream->filter.excludedWindows[1].windowId, 44u);
  EXPECT_EQ(stream->startCalls, 1);
  // Outputs only for what was asked, all on the recorder's queue.
  EXPECT_EQ(stream->outputs.count(StreamOutputType::screen), 1u);
  EXPECT_EQ(stream->outputs.count(StreamOutputType::audio), 1u);
  EXPECT_EQ(stream->outputs.count(StreamOutputType::microphone), 0u);
  EXPECT_EQ(stream->outputs[StreamOutputType::screen].queue, &recorder->queue());
  EXPECT_EQ(capture->stream().get(), stream);
  ASSERT_TRUE(capture->display().has_value());
  EXPECT_EQ(capture->display()->displayId, 9u);

  // Taking the stream hands it over and leaves the capture without one, while the chosen display
  // remains known.
  EXPECT_EQ(capture->takeStream().get(), stream);
  EXPECT_EQ(capture->stream(), nullptr);
  EXPECT_TRUE(capture->display().has_value());
}

TEST_F(ScreenCaptureTest, ClockOffsetIsMeasuredOnceAtTheFirstCompleteFrame) {
  struct Case {
    const char* what;
    double framePresentation;
    double offset;
    bool logged;
  };
  // The host clock stands still at 100. A frame at 99.5 differs by 0.5 s, which is treated as no
  // offset; one at 97 gives 100 - 97 = 3. NaN has no usable difference, so the offset is 0.
  const Case cases[] = {
      {"half a second away: same clock", 99.5, 0, false},
      {"three seconds away: shifted", 97.0, 3.0, true},
      {"not finite: stamped now", std::nan(""), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    capture->hostClock = [] { return 100.0; };
    ASSERT_TRUE(start().ok);

    audio(99.0, StreamOutputType::audio);  // before any complete frame: dropped
    frame(50.0, FrameStatus::idle);        // not complete: ignored, measures nothing
    frame(50.0, std::nullopt);
    EXPECT_FALSE(capture->clockOffset().has_value());

    testing::internal::CaptureStderr();
    frame(c.framePresentation);
    // With the clock frozen, measuring again at 98 would give 2 instead of 3, so the checks below
    // would notice it.
    frame(c.framePresentation + 1);  // a later frame does not measure again
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capture->clockOffset().has_value());
    EXPECT_DOUBLE_EQ(*capture->clockOffset(), c.offset);
    EXPECT_EQ(log.find("frame clock is not the host clock; offset 3 s") != std::string::npos, c.logged) << log;
    // Both shifted and unshifted frames are covered: 97 + 3 = 100 and 99.5 + 0 = 99.5. The NaN
    // frame takes the host time, 100.
    const double expectedOrigin = std::isfinite(c.framePresentation) ? c.framePresentation + c.offset : 100.0;
    ASSERT_TRUE(timeline->origin().has_value());
    EXPECT_DOUBLE_EQ(*timeline->origin(), expectedOrigin);
    // In the NaN case both frames get the same frozen time, 100, and just one of them is counted.
    EXPECT_EQ(recorder->frames(), std::isfinite(c.framePresentation) ? 2 : 1);
  }
}

TEST_F(ScreenCaptureTest, AudioIsShiftedByTheOffsetAndRoutedToItsTrack) {
  capture->hostClock = [] { return 100.0; };
  params.systemAudio = true;
  params.microphone = true;
  ASSERT_TRUE(start().ok);
  frame(97.0);  // offset 3 s: video time 0 at host 100
  audio(97.1, StreamOutputType::audio);
  audio(97.2, StreamOutputType::microphone);
  audio(97.2, StreamOutputType::screen);  // not an audio type: ignored
  ASSERT_EQ(audioAppends(), 2u);
  // The helper above has released this mutex again. Calling it after this line would lock the same
  // mutex twice on one thread.
  std::lock_guard<std::mutex> guard(media.state->mutex);
  // Both land 0.1 s and 0.2 s into the video, on their own inputs.
  EXPECT_NE(media.state->audio[0].input, media.state->audio[1].input);
  EXPECT_NEAR(media.state->audio[0].time.seconds(), 0.1, 1e-6);
  EXPECT_NEAR(media.state->audio[1].time.seconds(), 0.2, 1e-6);
}

TEST_F(ScreenCaptureTest, AStreamThatStopsByItselfIsReported) {
  std::vector<std::string> errors;
  capture->onStreamError = [&](std::string m) { errors.push_back(std::move(m)); };
  ASSERT_TRUE(start().ok);
  // No wait follows, so the error has to reach the handler before fail returns.
  service.lastStream()->fail(CaptureError{"the X server connection was lost", 32});
  ASSERT_EQ(errors.size(), 1u);
  // The error code is part of this text, unlike the messages for a failed start.
  EXPECT_EQ(errors[0], "capture stopped: the X server connection was lost (32)");
}

}  // namespace
}  // namespace vireo
