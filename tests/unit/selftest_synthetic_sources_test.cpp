/*
 * Tests the generated picture and sound that stand in for real capture, from single bytes up to a
 * finished recording. The fill functions are checked on buffers prefilled with a marker byte,
 * which reveals writes into row padding. The sine source is driven with made-up times, so its
 * chunk arithmetic needs no waiting. PatternSource then runs in real time, feeding a Recorder over
 * a CaptureWriter, first with a fake media service whose state can be inspected and then with
 * FFmpeg. In both runs the source is stopped, and its stop callback awaited, before final counts
 * are read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <cmath>
#include <cstring>
#include <future>
#include <numbers>
#include <thread>

#include "capture/recorder.h"
#include "platform/clock.h"
#include "platform/fake/fake_media_writer.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "selftest/pattern_source.h"
#include "selftest/synthetic_sources.h"
#include "tests/support/media_probe.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

// A byte that still holds this value after a fill counts as untouched.
constexpr uint8_t kSentinel = 0xAB;

// Marks the whole allocation, row padding included, since bytesPerRow() may be larger than width x
// 4.
std::shared_ptr<PixelBuffer> frameOf(int width, int height) {
  auto buffer = PixelBufferPool::create(width, height)->createPixelBuffer();
  std::memset(buffer->baseAddress(), kSentinel, buffer->bytesPerRow() * buffer->height());
  return buffer;
}

// Bytes blue, green, red, alpha of one pixel.
std::array<int, 4> pixel(const PixelBuffer& b, int x, int y) {
  // Rows are found through bytesPerRow(), not the width, because of the padding at their ends.
  const uint8_t* p = b.baseAddress() + y * b.bytesPerRow() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

using Bytes = std::array<int, 4>;
const Bytes kWhite = {255, 255, 255, 255};
// In blue, green, red order this is a light red, not a blue.
const Bytes kBar = {32, 32, 255, 255};

// The expected numbers follow from the frame size. The square's side is an eighth of the height
// (720 / 8 = 90) and it is centred vertically, from row (720 - 90) / 2 = 315. The bar is a
// sixtieth of the height, but at least 4 rows: 239 / 60 would give 3. Its length is (index + 1) x
// width / total, limited to the width. Divisions round down, and probes sit on both sides of the
// edges to catch a shift by one pixel.
TEST(FillPattern, DrawsGradientSquareAndBarWhereTheyBelong) {
  struct Probe {
    int x, y;
    Bytes bytes;
  };
  struct Case {
    const char* name;
    int width, height;
    int64_t index, total;
    std::vector<Probe> probes;
  } cases[] = {
      {"1280x720, frame 5 of 100",
       1280,
       720,
       5,
       100,
       {
           {76, 0, {96, 40, 5, 255}},       // row 0 past the bar
           {75, 11, kBar},                  // last bar pixel: 6 x 1280 / 100 = 76.8 -> 76 long, 12 rows
           {75, 12, {96, 42, 5, 255}},      // below the bar: gradient, green 120 x 12 / 720 + 40
           {500, 719, {96, 159, 5, 255}},   // last row
           {65, 315, kWhite},               // square: columns 65..154, rows 315..404
           {154, 404, kWhite},
           {64, 315, {96, 92, 5, 255}},
           {155, 404, {96, 107, 5, 255}},
           {65, 314, {96, 92, 5, 255}},
           {65, 405, {96, 107, 5, 255}},
       }},
      {"first frame: red 0, square at column 0, bar of w / total",
       1280,
       720,
       0,
       100,
       {{0, 315, kWhite}, {89, 404, kWhite}, {90, 315, {96, 92, 0, 255}}, {11, 0, kBar}, {12, 0, {96, 40, 0, 255}}}},
      {"frame 256: red wraps to 0", 1280, 720, 256, 1000, {{1279, 100, {96, 56, 0, 255}}}},
      {"2880x1800, frame 0 of 180: 225 square, 30-row bar of 16",
       2880,
       1800,
       0,
       180,
       {{0, 787, kWhite}, {224, 1011, kWhite}, {0, 786, {96, 92, 0, 255}}, {225, 787, {96, 92, 0, 255}},
        {15, 29, kBar}, {16, 29, {96, 41, 0, 255}}, {0, 30, {96, 42, 0, 255}}}},
      {"2880x1800, frame 179 of 180: full bar", 2880, 1800, 179, 180, {{2879, 29, kBar}}},
      {"past the total the bar stays within its row", 320, 240, 700, 600, {{319, 3, kBar}}},
      {"240 rows: 4-row bar", 320, 240, 0, 1, {{0, 3, kBar}, {0, 4, {96, 42, 0, 255}}}},
      {"239 rows: 4-row bar", 320, 239, 0, 1, {{0, 3, kBar}, {0, 4, {96, 42, 0, 255}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer per case, so that the marker bytes have not been overwritten by an earlier
    // fill.
    auto buffer = frameOf(c.width, c.height);
    fillPattern(*buffer, c.index, c.total);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
      EXPECT_EQ(pixel(*buffer, p.x, p.y), p.bytes);
    }
    // Row padding beyond the last pixel is never written.
    size_t rowBytes = static_cast<size_t>(c.width) * 4;
    // Samples about seven evenly spaced rows instead of all. The minimum step of 1 keeps the loop
    // advancing if a height below 7 is added.
    for (int y = 0; y < c.height; y += std::max(1, c.height / 7)) {
      const uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
      for (size_t i = rowBytes; i < buffer->bytesPerRow(); ++i) ASSERT_EQ(row[i], kSentinel);
    }
  }
}

// Sizes at which the proportions break down: an eighth of 4 rows is 0, and a 4-row bar is taller
// than a 1-row frame. Drawing must still be confined to the pixels.
TEST(FillPattern, TinyFramesKeepTheSquareInside) {
  for (auto [w, h] : {std::pair{6, 4}, std::pair{4, 12}, std::pair{1, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    for (int64_t index : {0, 1, 7}) {
      auto buffer = frameOf(w, h);
      fillPattern(*buffer, index, 10);
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
        for (size_t i = 0; i < buffer->bytesPerRow(); ++i) {
          // Checks both directions at once: pixel bytes must have been overwritten and padding
          // bytes must not. This works because the pattern does not produce 0xAB (171) here: green
          // stays below 160, blue is 96 or a fixed bar or square value, and red is the small index
          // or 255.
          ASSERT_EQ(row[i] == kSentinel, i >= static_cast<size_t>(w) * 4) << "row " << y << " byte " << i;
        }
      }
    }
  }
}

// The pool outlives a single call, so the order of the fills matters: a, b and c must share one
// size and be filled before any other size is used.
TEST(FillNoise, FramesAreMovingWindowsOntoOnePoolOfRandomBytes) {
  const int w = 90, h = 60;  // 360 bytes of pixels in rows of 384
  auto a = frameOf(w, h);
  auto b = frameOf(w, h);
  auto c = frameOf(w, h);
  fillNoise(*a, 0);
  fillNoise(*b, 1);
  fillNoise(*c, 0);
  size_t len = a->bytesPerRow() * h;
  const size_t step = 4099 * 4;
  EXPECT_EQ(std::memcmp(a->baseAddress(), c->baseAddress(), len), 0);  // same index, same frame
  // Frame 1 starts 16396 bytes further into the pool, padding included.
  size_t shift = step % len;
  // Guards the comparison below. The frame holds 384 x 60 = 23040 bytes, so a step of 16396 does
  // not wrap, and the two frames overlap in 6644 bytes.
  ASSERT_EQ(shift, step);
  EXPECT_EQ(std::memcmp(b->baseAddress(), a->baseAddress() + shift, len - shift), 0);
  // Random, not blank.
  std::set<uint8_t> values(a->baseAddress(), a->baseAddress() + len);
  // With 23040 random bytes nearly all 256 values should turn up, so 200 leaves ample room.
  EXPECT_GT(values.size(), 200u);

  // A new frame size builds a new pool, and returning to the old size a
  // new one again: the same index then gives other bytes.
  auto other = frameOf(64, 8);
  fillNoise(*other, 0);
  auto again = frameOf(w, h);
  fillNoise(*again, 0);
  // The buffer a still holds bytes from the first pool, which makes it the reference for the
  // rebuilt one.
  EXPECT_NE(std::memcmp(again->baseAddress(), a->baseAddress(), len), 0);
}

// A chunk is 1024 samples, or 21.33 ms at 48 kHz. At 20 ms nothing is complete; at 21.4 ms one
// chunk is.
TEST(SineSource, ChunksAreDueOnlyWhenCompleteAndCarryGaplessTimes) {
  SineSource system = makeSineSource(2, 48000, 440, 0.2);
  ASSERT_TRUE(system.format.has_value());
  EXPECT_TRUE(system.nextBuffers(10.02, 10.0).empty());
  auto first = system.nextBuffers(10.0214, 10.0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_DOUBLE_EQ(first[0].presentationTime.seconds(), 10.0);
  EXPECT_EQ(first[0].numSamples, 1024);
  EXPECT_EQ(first[0].format->channels, 2);
  const auto& pcm = *first[0].data;
  EXPECT_EQ(pcm[0], 0.0f);
  EXPECT_EQ(pcm[1], 0.0f);
  EXPECT_NEAR(pcm[2], 0.0115128, 1e-6);
  EXPECT_EQ(pcm[2], pcm[3]);  // both channels alike
  // Compared exactly, so the order of operations matters: the phase is worked out in double and
  // narrowed to float last. Samples are interleaved, so elements 2 and 3 are the second sample of
  // the left and right channels.
  EXPECT_EQ(pcm[2], static_cast<float>(0.2 * std::sin(1.0 * (2 * std::numbers::pi * 440) / 48000)));

  // A one-second stall: the missing chunks come at once, end to end.
  auto late = system.nextBuffers(11.0214, 10.0);
  // 1.0214 s x 48000 / 1024 = 47.9, so 47 chunks are complete, and one of them was already
  // delivered.
  EXPECT_EQ(late.size(), 46u);
  for (size_t k = 0; k < late.size(); ++k) {
    EXPECT_NEAR(late[k].presentationTime.seconds(), 10.0 + (k + 1) * 1024.0 / 48000, 1e-9);
  }
  // Counts samples per channel: two channels do not double it.
  EXPECT_EQ(system.written, 47 * 1024);

  SineSource mic = makeSineSource(1, 44100, 660, 0.2);
  // Asks exactly at the end of the third chunk, which must already count as complete.
  auto chunks = mic.nextBuffers(20.0 + 3 * 1024.0 / 44100, 20.0);
  ASSERT_EQ(chunks.size(), 3u);
  for (size_t k = 0; k < chunks.size(); ++k) {
    EXPECT_NEAR(chunks[k].presentationTime.seconds(), 20.0 + k * 0.0232199546, 1e-9);
    EXPECT_EQ(chunks[k].data->size(), 1024u);
  }
  EXPECT_EQ((*chunks[0].data)[0], 0.0f);

  // Without a format nothing is built, but the count moves on.
  SineSource broken = makeSineSource(2, 48000, 440, 0.2);
  broken.format.reset();
  EXPECT_TRUE(broken.nextBuffers(1.0, 0.0).empty());
  // One second holds 48000 / 1024 = 46.9 chunks, of which 46 are complete.
  EXPECT_EQ(broken.written, 46 * 1024);
}

// Runs the source at 100 frames a second against the fake, whose lists of video times and audio
// buffers are read under its mutex.
TEST(PatternSource, TicksOnTheRecordingQueueUntilStopped) {
  test::TempDir dir;
  FakeMediaService media;
  auto created = CaptureWriter::create(media, dir.file("p.mp4"), 64, 48, 100, true, false, true, "auto");
  ASSERT_TRUE(created.writer);
  ASSERT_FALSE(created.writer->begin().has_value());
  auto recorder = std::make_shared<Recorder>(created.writer, std::make_shared<Timeline>());
  auto source = PatternSource::create(recorder);
  source->start(100, true, false);
  // A few ticks and tone buffers, however long a busy machine takes to run them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto toneBuffers = [&] {
    std::lock_guard<std::mutex> guard(media.state->mutex);
    return media.state->audio.size();
  };
  int64_t ticked = 0;
  // Needs more than 5 ticks for the count check and 2 tone buffers to compare neighbours. If the
  // deadline passes first, the checks below fail instead of the test hanging.
  while ((ticked <= 5 || toneBuffers() < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The ticks run on this queue, so reading the counter there cannot race with them. sync also
    // ensures that ticked is set before the loop tests it.
    recorder->queue().sync([&] { ticked = source->frame(); });
  }

  std::promise<int64_t> stopped;
  source->stop([&] {
    EXPECT_TRUE(recorder->queue().isCurrent());
    // Read inside the callback, this is the final count that later reads are compared with.
    stopped.set_value(source->frame());
  });
  int64_t frames = stopped.get_future().get();
  EXPECT_GT(frames, 5);
  // Long enough for about five more ticks at 100 a second, so a timer that kept running would
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  recorder->queue().sync([&] {
    EXPECT_EQ(source->frame(), frames);  // no tick after the stop
    // A tick ends either as a written frame or as a dropped one, so the two counts must add up to
    // the ticks.
    EXPECT_EQ(recorder->frames() + recorder->dropped(), frames);
  });
  std::lock_guard<std::mutex> guard(media.state->mutex);
  EXPECT_EQ(static_cast<int64_t>(media.state->videoTimes.size()), recorder->frames());
  // The system tone follows the frames, end to end on its track: only the
  // first buffer may be shorter, cut where the first frame was taken.
  ASSERT_GE(media.state->audio.size(), 2u);
  for (size_t i = 1; i < media.state->audio.size(); ++i) {
    const auto& previous = media.state->audio[i - 1];
    // Times are compared as integer sample counts, so a gap or overlap of a single sample is
    // noticed.
    EXPECT_EQ(media.state->audio[i].time.value - previous.time.value, previous.numSamples);
    EXPECT_EQ(media.state->audio[i].numSamples, 1024);
  }
}

TEST(PatternSource, LiveRecordingOnTheRealWriterHoldsFramesAndBothTones) {
  test::TempDir dir;
  FfmpegMediaService media;
  std::string path = dir.file("live.mp4");
  auto created = CaptureWriter::create(media, path, 320, 240, 30, true, true, true, "auto");
  ASSERT_TRUE(created.writer) << created.error.description;
  ASSERT_FALSE(created.writer->begin().has_value());
  auto recorder = std::make_shared<Recorder>(created.writer, std::make_shared<Timeline>());
  std::vector<std::string> fatals;
  recorder->onFatal = [&](std::string m) { fatals.push_back(m); };
  auto source = PatternSource::create(recorder);
  source->start(30, true, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::promise<void> stopped;
  // Waiting for the stop before finishing keeps further ticks from reaching the recorder while the
  // file is being closed.
  source->stop([&] { stopped.set_value(); });
  stopped.get_future().wait();
  std::promise<FinishResult> finished;
  recorder->finish(hostTimeNow(), [&](FinishResult r) { finished.set_value(r); });
  // The file is probed only after the finish result has arrived, since it is not complete before
  // then.
  FinishResult r = finished.get_future().get();
  ASSERT_EQ(r.kind, FinishResult::Kind::done) << r.message;
  EXPECT_TRUE(fatals.empty());
  // A live writer drops what the encoder cannot take in time: how many of
  // the 45 frames it keeps depends on the machine's load, not on this code.
  EXPECT_GE(recorder->frames(), 2);

  auto video = test::probeStreams(path, "video");
  ASSERT_EQ(video.size(), 1u) << test::probeFile(path).dump();
  // The probe reports seconds and the result milliseconds. They must agree to within 0.05 ms.
  EXPECT_NEAR(std::stod(video[0].value("duration", "0")) * 1000, r.durationMs, 0.05);
  // Decoding the file must give as many frames as the recorder counted, however many were dropped
  // on the way.
  EXPECT_EQ(test::decodedVideoFrames(path), recorder->frames());
  auto audio = test::probeStreams(path, "audio");
  ASSERT_EQ(audio.size(), 2u);
  for (size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    // The stereo system tone is the first audio track and the mono microphone tone the second.
    EXPECT_EQ(audio[i].value("channels", 0), i == 0 ? 2 : 1);
    // The run lasts about 1.5 s, so one second leaves room for a slow start.
    EXPECT_GT(std::stod(audio[i].value("duration", "0")), 1.0);
  }
}

}  // namespace
}  // namespace vireo
