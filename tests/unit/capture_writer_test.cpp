/*
 * Tests the capture writer in two ways: on a fake media service for rules that need no encoder,
 * and on the FFmpeg service, whose files are probed and decoded again. A writer is created, begun,
 * given frames or audio, and then finished, cancelled or simply dropped. The fake's shared state
 * works in both directions: tests set readiness, refusals and errors in it, and read back the
 * tracks and samples it recorded. Loops that need a clean state replace it before they create the
 * writer, and hold its mutex where another thread may touch it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "capture/capture_writer.h"
#include "platform/fake/fake_media_writer.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "tests/support/media_probe.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

using test::TempDir;

// A frame that differs from its neighbours: a moving bright band on grey.
void paint(PixelBuffer& b, int index) {
  for (int y = 0; y < b.height(); ++y) {
    // Rows are found through the buffer's stride, since a row may take more bytes than four per
    // pixel.
    uint8_t* row = b.baseAddress() + y * b.bytesPerRow();
    for (int x = 0; x < b.width(); ++x) {
      // The bands are 16 pixels wide and repeat every 64. Each frame moves them 7 pixels to the
      // left: in frame 0 one covers x = 64 to 79, in frame 1 it covers 57 to 72.
      bool band = ((x + 7 * index) / 16) % 4 == 0;
      uint8_t v = band ? 230 : static_cast<uint8_t>(60 + (y + index) % 40);
      row[4 * x] = v;
      row[4 * x + 1] = v;
      // Changes with every frame, even where the band does not move over a pixel. The cast wraps:
      // frame 86 gives 258, stored as 2.
      row[4 * x + 2] = static_cast<uint8_t>(index * 3);
      row[4 * x + 3] = 255;
    }
  }
}

TEST(CaptureWriterRules, BitRateFollowsFrameSizeAndRateWithinFloorAndCeiling) {
  // The rates come to 0.12 bits for each pixel of each frame, held between 8 and 60 million: 2560
  // x 1440 x 30 x 0.12 = 13,271,040. Turning the double into an integer drops the fraction, so two
  // rows end one below the exact product. Rounding instead would break them.
  struct Case {
    int width, height, fps;
    int64_t bitrate;
  } cases[] = {
      {1280, 720, 30, 8'000'000},    // floor
      {1920, 1080, 30, 8'000'000},   // 7,464,960 is under the floor
      {1920, 1080, 60, 14'929'919},  // the double product is just under 14,929,920
      {2560, 1440, 30, 13'271'040},
      {3840, 2160, 60, 59'719'679},
      {5120, 2880, 60, 60'000'000},  // ceiling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    EXPECT_EQ(videoBitrate(c.width, c.height, c.fps), c.bitrate);
  }
}

TEST(CaptureWriterRules, CodecChoiceIsExactOrDecidedBySize) {
  // Under auto, 4096 x 2304 is still h264, and two more pixels in either direction switch to hevc.
  // A codec named exactly wins over the size, as the 6016 x 3384 row shows.
  struct Case {
    const char* choice;
    int width, height;
    const char* codec;
  } cases[] = {
      {"auto", 4096, 2304, "h264"},
      {"auto", 4098, 2304, "hevc"},
      {"auto", 4096, 2306, "hevc"},
      {"hevc", 1280, 720, "hevc"},
      {"h264", 6016, 3384, "h264"},
      {"", 4098, 2304, "hevc"},     // empty behaves as auto
      {"", 1280, 720, "h264"},
      {"HEVC", 1280, 720, "h264"},  // case-sensitive: unknown means auto
      {"vp9", 8192, 4320, "hevc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.choice + "' " + std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(resolveCodec(c.choice, c.width, c.height), c.codec);
  }
}

// A writer on the fake media service, for the rules that need no encoder.
class FakeWriterTest : public ::testing::Test {
 protected:
  // Stops before begin and does not check the result, so that tests of failed creation can look at
  // the error.
  CaptureWriterCreation make(bool realtime, bool system = false, bool mic = false) {
    return CaptureWriter::create(media, dir.file("out.mp4"), 640, 360, 30, system, mic, realtime, "auto");
  }
  // Uses EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value.
  std::shared_ptr<CaptureWriter> begun(bool realtime, bool system = false, bool mic = false) {
    auto created = make(realtime, system, mic);
    EXPECT_TRUE(created.writer) << created.error.description;
    EXPECT_FALSE(created.writer->begin().has_value());
    return created.writer;
  }
  // Looks up media.state on each call, so it follows a state that a test has swapped in. It takes
  // no lock; tests with a second thread must hold the mutex themselves.
  FakeMediaWriter::State& state() { return *media.state; }
  std::shared_ptr<PixelBuffer> frame(const CaptureWriter& w) { return w.pixelBufferPool()->createPixelBuffer(); }

  TempDir dir;
  FakeMediaService media;
};

TEST_F(FakeWriterTest, CreationConfiguresOneVideoTrackAndTheRequestedAudioTracks) {
  struct Case {
    bool system, mic;
    std::vector<std::pair<int, int>> audio;  // channels, bit rate
  } cases[] = {
      {false, false, {}},
      {true, false, {{2, 192000}}},
      {false, true, {{1, 128000}}},
      {true, true, {{2, 192000}, {1, 128000}}},  // system first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.system) + "/" + std::to_string(c.mic));
    // A new state for each case, set before the writer is created, so that the track lists below
    // hold the inputs of this one writer.
    media.state = std::make_shared<FakeMediaWriter::State>();
    auto created = make(false, c.system, c.mic);
    ASSERT_TRUE(created.writer);
    EXPECT_EQ(created.writer->hasAudioInput(AudioTrack::system), c.system);
    EXPECT_EQ(created.writer->hasAudioInput(AudioTrack::mic), c.mic);
    ASSERT_EQ(state().videoInputs.size(), 1u);
    const VideoTrackSettings& v = state().videoInputs[0];
    EXPECT_EQ(v.codec, VideoCodec::h264);
    // 640 x 360 x 30 x 0.12 is only 829,440, so the floor applies.
    EXPECT_EQ(v.averageBitRate, 8'000'000);
    EXPECT_EQ(v.timeScale, 90000);
    EXPECT_FALSE(v.allowFrameReordering);
    EXPECT_DOUBLE_EQ(v.maxKeyFrameIntervalSeconds, 1.0);
    ASSERT_EQ(state().audioInputs.size(), c.audio.size());
    // The index carries meaning: with both tracks requested, input 0 is the stereo system track
    // and input 1 the mono mic track.
    for (size_t i = 0; i < c.audio.size(); ++i) {
      EXPECT_EQ(state().audioInputs[i].channels, c.audio[i].first);
      EXPECT_EQ(state().audioInputs[i].bitRate, c.audio[i].second);
      EXPECT_EQ(state().audioInputs[i].sampleRate, 48000);
    }
    auto pool = created.writer->pixelBufferPool();
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->width(), 640);
    EXPECT_EQ(pool->height(), 360);
  }
}

TEST_F(FakeWriterTest, CreationAndBeginFailuresCarryTheirTexts) {
  {
    SCOPED_TRACE("platform error passes through");
    media.createFails = true;
    media.createError = MediaError{"can't create /x: Permission denied", -13};
    EXPECT_EQ(make(true).error.description, "can't create /x: Permission denied");
    // The blocks share one fake service, so each switch is turned back before the next block
    // relies on a working service.
    media.createFails = false;
  }
  {
    SCOPED_TRACE("encoder refuses");
    state().acceptVideoSettings = false;
    auto created = CaptureWriter::create(media, dir.file("out.mp4"), 8192, 4320, 60, false, false, true, "hevc");
    EXPECT_FALSE(created.writer);
    EXPECT_EQ(created.error.description, "the encoder can't take hevc 8192x4320");
    state().acceptVideoSettings = true;
  }
  {
    SCOPED_TRACE("no inputs");
    state().canAddInputs = false;
    // This switch refuses inputs of any kind. The video track is added first, so its text is the
    // one reported.
    EXPECT_EQ(make(true).error.description, "can't add the video track");
    state().canAddInputs = true;
  }
  // Here creation still succeeds and the failure shows up in begin. Without an error from the
  // platform, a fixed text takes its place, so the caller is never left with a failure that says
  // nothing.
  struct BeginCase {
    std::optional<MediaError> error;
    const char* text;
  } begins[] = {
      {MediaError{"disk on fire", -5}, "disk on fire"},
      {std::nullopt, "the writer did not start"},
  };
  for (const BeginCase& c : begins) {
    SCOPED_TRACE(c.text);
    state().startSucceeds = false;
    state().startError = c.error;
    auto created = make(true);
    ASSERT_TRUE(created.writer);
    auto error = created.writer->begin();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, c.text);
  }
}

TEST_F(FakeWriterTest, AudioInputFailureNamesTheTrack) {
  // The video input is added, then the first audio input is refused.
  struct Refusing : FakeMediaService {
    MediaWriterCreation createWriter(const std::string& path) override {
      // The base class builds a normal result first; only its writer is then exchanged. The
      // replacement uses the same state and still accepts video, so creation gets as far as the
      // audio tracks.
      MediaWriterCreation result = FakeMediaService::createWriter(path);
      struct NoAudio : FakeMediaWriter {
        using FakeMediaWriter::FakeMediaWriter;
        std::optional<InputId> addAudioInput(const AudioTrackSettings&) override { return std::nullopt; }
      };
      result.writer = std::make_unique<NoAudio>(state);
      return result;
    }
  };
  // With both tracks requested the system track is tried first, and its refusal ends creation. The
  // mic text therefore needs a case without system audio.
  for (auto [system, mic, text] : {std::tuple{true, true, "can't add the system audio track"},
                                   std::tuple{false, true, "can't add the mic audio track"}}) {
    SCOPED_TRACE(text);
    Refusing refusing;
    auto created = CaptureWriter::create(refusing, dir.file("out.mp4"), 640, 360, 30, system, mic, true, "auto");
    EXPECT_FALSE(created.writer);
    EXPECT_EQ(created.error.description, text);
  }
}

TEST_F(FakeWriterTest, AppendOutcomesFollowStatusReadinessAndRefusal) {
  // A busy input is a result of its own and carries no message, so a caller can drop the frame and
  // go on. Failures carry the platform's text with its code in brackets, or a fixed text if the
  // writer has no error to give.
  struct Case {
    const char* name;
    bool writing;
    bool ready;
    bool refuse;
    std::optional<MediaError> error;
    AppendResult::Kind kind;
    const char* message;
  } cases[] = {
      {"appended", true, true, false, std::nullopt, AppendResult::Kind::appended, ""},
      {"busy input while writing", true, false, false, std::nullopt, AppendResult::Kind::notReady, ""},
      {"refused", true, true, true, MediaError{"No space left on device", -28}, AppendResult::Kind::failed,
       "No space left on device (-28)"},
      {"not writing", false, true, false, MediaError{"Broken pipe", -32}, AppendResult::Kind::failed,
       "Broken pipe (-32)"},
      {"not writing, no error", false, true, false, std::nullopt, AppendResult::Kind::failed,
       "unknown writer error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media.state = std::make_shared<FakeMediaWriter::State>();
    auto w = begun(true, true, false);
    {
      // Changed only after begun has returned: with a failed status set earlier, the test would no
      // longer be about appends.
      std::lock_guard<std::mutex> guard(state().mutex);
      state().ready = c.ready;
      state().refuseAppends = c.refuse;
      // The error may be dereferenced because every row that refuses also supplies one.
      if (c.refuse) state().appendError = *c.error;
      if (!c.writing) {
        state().status = MediaWriterStatus::failed;
        state().error = c.error;
      }
    }
    // Not forced, on a live writer, so a busy input is reported at once instead of waited for.
    // 3000 ticks of 1/90000 s are one frame at 30 fps.
    AppendResult video = w->appendVideo(frame(*w), MediaTime{3000, 90000}, false);
    EXPECT_EQ(video.kind, c.kind);
    EXPECT_EQ(video.message, c.message);
    AudioSampleBuffer audio;
    audio.data = std::make_shared<std::vector<float>>(2048, 0.0f);
    audio.format = AudioFormat{48000, 2};
    audio.numSamples = 1024;
    audio.presentationTime = MediaTime{0, 48000};
    AppendResult sound = w->appendAudio(audio, AudioTrack::system);
    EXPECT_EQ(sound.kind, c.kind);
    EXPECT_EQ(sound.message, c.message);
    // A track the writer does not have takes anything and writes nothing.
    size_t before = state().audio.size();
    // Expected in every row, also with a failed writer: for a track that does not exist, neither
    // the status nor the readiness of the writer counts.
    EXPECT_EQ(w->appendAudio(audio, AudioTrack::mic).kind, AppendResult::Kind::appended);
    EXPECT_EQ(state().audio.size(), before);
  }
}

TEST_F(FakeWriterTest, OfflineAndForcedAppendsWaitForTheInput) {
  struct Case {
    const char* name;
    bool realtime;
    bool force;
    AppendResult::Kind kind;
  } cases[] = {
      {"live, normal frame: never waits", true, false, AppendResult::Kind::notReady},
      {"live, forced", true, true, AppendResult::Kind::appended},
      {"offline", false, false, AppendResult::Kind::appended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media.state = std::make_shared<FakeMediaWriter::State>();
    auto w = begun(c.realtime);
    // Set after begin and before the append, so the append finds the input busy from its first
    // look.
    state().ready = false;
    // The writer becomes ready only for an append that waits. One that must
    // not wait never sees it ready (on a busy machine the append may start
    // after any release) and is caught waiting by asking more than once.
    const bool waits = c.kind == AppendResult::Kind::appended;
    int asks = 0;  // under the state's lock
    if (!waits) {
      // Keeps saying no and counts how often it is asked. A single question shows that the append
      // gave up straight away; a waiting one would have to ask again.
      state().readyFor = [&asks](MediaWriter::InputId) {
        ++asks;
        return false;
      };
    }
    // Started in all cases so that the join below needs no condition; where nothing waits it
    // returns at once.
    std::thread release([this, waits] {
      if (!waits) return;
      // The delay gives the append time to find the input busy and start waiting. If the append
      // starts later than this, it finds the input ready and the case still passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::lock_guard<std::mutex> guard(state().mutex);
      state().ready = true;
    });
    // In the waiting cases this blocks until the other thread sets ready, which is why the lock
    // must not be held here.
    AppendResult r = w->appendVideo(frame(*w), MediaTime{0, 90000}, c.force);
    release.join();
    EXPECT_EQ(r.kind, c.kind);
    if (!waits) {
      EXPECT_EQ(asks, 1);
    }
  }
}

TEST_F(FakeWriterTest, WaitingEndsWhenTheWriterFails) {
  auto w = begun(false);
  // Nothing sets this back to true. Only the failure below can end the wait, so a wait that looked
  // at readiness alone would hang the test.
  state().ready = false;
  std::thread breaker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Status and error change under one lock, so a waiting append can't see the failed status
    // without the text that belongs to it.
    std::lock_guard<std::mutex> guard(state().mutex);
    state().status = MediaWriterStatus::failed;
    state().error = MediaError{"Input/output error", -5};
  });
  AppendResult r = w->appendVideo(frame(*w), MediaTime{0, 90000}, false);
  breaker.join();
  EXPECT_EQ(r.kind, AppendResult::Kind::failed);
  EXPECT_EQ(r.message, "Input/output error (-5)");
}

TEST_F(FakeWriterTest, FinishReportsTheOutcome) {
  // The text tells the two kinds of failure apart: an error while finishing is given without its
  // code, one from before with it. The rows that failed earlier have finishSucceeds set, so their
  // result can only come from the earlier failure.
  struct Case {
    const char* name;
    bool failedBefore;
    bool finishSucceeds;
    std::optional<MediaError> error;
    std::optional<std::string> result;
  } cases[] = {
      {"completed", false, true, std::nullopt, std::nullopt},
      {"finishing fails", false, false, MediaError{"Input/output error", -5}, "Input/output error"},
      {"finishing fails silently", false, false, std::nullopt, "finish failed"},
      {"already failed: text with code", true, true, MediaError{"No space left on device", -28},
       "No space left on device (-28)"},
      {"already failed, no error", true, true, std::nullopt, "unknown writer error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media.state = std::make_shared<FakeMediaWriter::State>();
    auto w = begun(true);
    state().finishSucceeds = c.finishSucceeds;
    state().finishError = c.error;
    if (c.failedBefore) {
      state().status = MediaWriterStatus::failed;
      state().error = c.error;
    }
    std::promise<std::optional<std::string>> result;
    // The callback refers to a promise of this iteration, so the wait on the next line also keeps
    // it alive long enough.
    w->finish(2.5, [&](std::optional<std::string> error) { result.set_value(error); });
    EXPECT_EQ(result.get_future().get(), c.result);
    // A writer that has already failed is not asked to finish at all, and so gets no session end
    // either.
    EXPECT_EQ(state().finishes, c.failedBefore ? 0 : 1);
    if (!c.failedBefore) {
      ASSERT_TRUE(state().sessionEnd.has_value());
      // 2.5 s on the video track's time scale: 2.5 x 90000 = 225000.
      EXPECT_EQ(state().sessionEnd->value, 225000);
      EXPECT_EQ(state().sessionEnd->timescale, 90000);
    }
  }
}

// Real files, read back with ffprobe.
class FileWriterTest : public ::testing::Test {
 protected:
  // Writes `frames` pattern frames at `fps` and finishes at the frame after
  // the last one; the completion's error, if any.
  // `force` waits for a busy live input instead of dropping the frame.
  void appendFrames(CaptureWriter& w, int frames, int fps, bool force = false) {
    for (int i = 0; i < frames; ++i) {
      auto buffer = w.pixelBufferPool()->createPixelBuffer();
      paint(*buffer, i);
      // Frame i is stamped i / fps, in ticks of 1/90000 s; at 30 fps the frames are 3000 ticks
      // apart.
      AppendResult r = w.appendVideo(buffer, MediaTime::fromSeconds(static_cast<double>(i) / fps, 90000), force);
      EXPECT_EQ(r.kind, AppendResult::Kind::appended) << r.message;
    }
  }
  // Needs a writer that has begun. It waits for the completion before returning, so the file can
  // be read right afterwards.
  std::optional<std::string> writeFrames(CaptureWriter& w, int frames, int fps, bool force = false) {
    appendFrames(w, frames, fps, force);
    std::promise<std::optional<std::string>> done;
    // The end lies one frame interval after the last stamp, so that the last frame has a length
    // too: 75 frames at 30 fps end at 2.5 s, while the last one starts at 74 / 30 s.
    w.finish(static_cast<double>(frames) / fps, [&](std::optional<std::string> e) { done.set_value(e); });
    return done.get_future().get();
  }

  TempDir dir;
  FfmpegMediaService media;
};

TEST_F(FileWriterTest, VideoTrackHasTheCodecProfileKeyFramesAndColourOfItsSettings) {
  struct Case {
    const char* codec;
    bool realtime;
    const char* codecName;
    const char* profile;
  } cases[] = {
      {"h264", false, "h264", "High"},
      {"h264", true, "h264", "High"},  // the live encoder settings
      {"hevc", false, "hevc", "Main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + (c.realtime ? " live" : " offline"));
    const int fps = 30;
    const int frames = 75;  // 2.5 s: key frames at 0, 1 and 2 s
    std::string path = dir.file(std::string(c.codec) + (c.realtime ? "-live" : "") + ".mp4");
    auto created = CaptureWriter::create(media, path, 320, 240, fps, false, false, c.realtime, c.codec);
    ASSERT_TRUE(created.writer) << created.error.description;
    EXPECT_EQ(created.writer->codec(), c.codec);
    ASSERT_FALSE(created.writer->begin().has_value());
    // The live flag is passed as force as well. A live writer would otherwise report a busy
    // encoder as not ready, and the exact frame count below could not be relied on.
    ASSERT_EQ(writeFrames(*created.writer, frames, fps, c.realtime), std::nullopt);
    if (std::string(c.codec) == "h264") {
      // x264 records its options in the stream: CABAC on, no B-frames.
      std::ifstream in(path, std::ios::binary);
      // The extra parentheses around the first iterator are needed: without them this line would
      // declare a function instead of a string.
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(bytes.find("cabac=1"), std::string::npos);
      EXPECT_NE(bytes.find("bframes=0"), std::string::npos);
    }

    auto video = test::probeStreams(path, "video");
    ASSERT_EQ(video.size(), 1u) << test::probeFile(path).dump();
    EXPECT_TRUE(test::probeStreams(path, "audio").empty());
    const auto& s = video[0];
    EXPECT_EQ(s.value("codec_name", ""), c.codecName);
    EXPECT_EQ(s.value("profile", ""), c.profile);
    // The fallback is -1 because 0 is the expected value; a missing field must not pass as a
    // match. The other fallbacks differ from their expected values for the same reason.
    EXPECT_EQ(s.value("has_b_frames", -1), 0);
    EXPECT_EQ(s.value("width", 0), 320);
    EXPECT_EQ(s.value("height", 0), 240);
    EXPECT_EQ(s.value("pix_fmt", ""), "yuv420p");
    EXPECT_EQ(s.value("color_space", ""), "bt709");
    EXPECT_EQ(s.value("color_primaries", ""), "bt709");
    EXPECT_EQ(s.value("color_transfer", ""), "bt709");
    EXPECT_EQ(s.value("time_base", ""), "1/90000");

    auto packets = test::probePackets(path);
    // Fatal, because the loop below indexes the packets up to the frame count.
    ASSERT_EQ(static_cast<int>(packets.size()), frames);
    std::vector<int> keys;
    for (int i = 0; i < frames; ++i) {
      if (packets[i].key) keys.push_back(i);
      // Presentation order is decode order: nothing was reordered.
      if (i > 0) {
        EXPECT_GT(packets[i].pts, packets[i - 1].pts);
      }
    }
    // One key frame per second at 30 fps, and none in between, although the picture changes in
    // every frame.
    EXPECT_EQ(keys, (std::vector<int>{0, 30, 60}));
    // The last frame lasts until the end given to finish.
    EXPECT_EQ(s.value("duration_ts", 0), 225000);
    EXPECT_EQ(test::decodedVideoFrames(path), frames);
  }
}

TEST_F(FileWriterTest, RefusedSizeFailsWithTheEncoderTextAndLeavesNoFile) {
  std::string path = dir.file("odd.mp4");
  // 1281 is odd, and 4:2:0 video halves the width for its colour planes, so this size can't be
  // encoded.
  auto created = CaptureWriter::create(media, path, 1281, 720, 30, false, false, true, "h264");
  EXPECT_FALSE(created.writer);
  EXPECT_EQ(created.error.description, "the encoder can't take h264 1281x720");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileWriterTest, UnwritableLocationFailsWithThePlatformError) {
  // Neither folder exists, and creation has to report that instead of making them.
  auto created = CaptureWriter::create(media, dir.file("missing/folder/out.mp4"), 320, 240, 30, false, false, true,
                                       "auto");
  EXPECT_FALSE(created.writer);
  // Searches for the system's wording alone, as the full message may hold more, such as the path.
  EXPECT_NE(created.error.description.find("No such file or directory"), std::string::npos)
      << created.error.description;
}

TEST_F(FileWriterTest, ReplacesAnExistingFileAndCancelLeavesNone) {
  std::string path = dir.file("old.mp4");
  // The temporary stream closes at the end of this statement, so the old content is in the file
  // before the writer is created.
  std::ofstream(path) << "not a movie";
  auto created = CaptureWriter::create(media, path, 320, 240, 30, true, false, true, "auto");
  ASSERT_TRUE(created.writer);
  ASSERT_FALSE(created.writer->begin().has_value());
  for (int i = 0; i < 5; ++i) {
    auto buffer = created.writer->pixelBufferPool()->createPixelBuffer();
    paint(*buffer, i);
    // Forced, so that frames really reach the live encoder and cancel has something to discard.
    created.writer->appendVideo(buffer, MediaTime::fromSeconds(i / 30.0, 90000), true);
  }
  created.writer->cancel();
  // Neither the new recording nor the old content may remain under this path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Top-level boxes of an MP4 file: type and byte range.
struct Box {
  std::string type;
  uint64_t begin = 0;
  uint64_t end = 0;
};
// Walks the file from box to box by the sizes in their headers, without looking inside. The end of
// a box is the one its header claims and is not clipped to the length of the file.
std::vector<Box> topLevelBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Box> boxes;
  uint64_t at = 0;
  uint64_t total = std::filesystem::file_size(path);
  // A header takes 8 bytes, so a shorter rest at the end of the file is not read as a box.
  while (at + 8 <= total) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(head), 8);
    // The size is big-endian and includes the header itself: the bytes 0, 0, 1, 0 mean 256 bytes,
    // 248 of them content. The type follows in the next four bytes.
    uint64_t size = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
    // A size of 1 says that the real size did not fit in 32 bits and follows the type as a 64-bit
    // number.
    if (size == 1) {
      in.read(reinterpret_cast<char*>(head + 8), 8);
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
    }
    // A size below 8 can't even cover the header. Stopping here also keeps a size of 0 from
    // leaving the position unchanged and the loop running forever.
    if (size < 8) break;
    boxes.push_back({std::string(reinterpret_cast<char*>(head + 4), 4), at, at + size});
    at += size;
  }
  return boxes;
}

TEST_F(FileWriterTest, FragmentsEverySecondAndAFileCutShortKeepsItsCompleteFragments) {
  const int fps = 30;
  const int frames = 210;  // 7 s: fragments of 1 s
  std::string path = dir.file("cut.mp4");
  {
    // Never finished, as when the process dies: a finished file is a plain one.
    auto created = CaptureWriter::create(media, path, 320, 240, fps, true, false, false, "h264");
    ASSERT_TRUE(created.writer);
    ASSERT_FALSE(created.writer->begin().has_value());
    // Calls appendFrames directly because writeFrames would also finish the file. The writer is
    // not live, so appends wait for the encoder and no frame is dropped.
    appendFrames(*created.writer, frames, fps);
  }

  std::vector<Box> mdats;
  int moofs = 0;
  for (const Box& b : topLevelBoxes(path)) {
    if (b.type == "moof") ++moofs;
    if (b.type == "mdat") mdats.push_back(b);
  }
  // The last second's fragment is still open when the writer goes.
  EXPECT_GE(moofs, 6);
  EXPECT_LE(moofs, 7);
  // Fatal, because the third entry is used to find the place to cut.
  ASSERT_GE(mdats.size(), 3u);

  // A crash in the middle of the third fragment's data.
  std::string cut = dir.file("cut-short.mp4");
  std::filesystem::copy_file(path, cut);
  // Cutting halfway through the third mdat leaves the first two fragments whole and the third with
  // only part of its data.
  std::filesystem::resize_file(cut, (mdats[2].begin + mdats[2].end) / 2);
  int decoded = test::decodedVideoFrames(cut);
  // The two whole fragments hold 2 x 30 = 60 frames, which must all survive. The exact count is
  // left open, since part of the third may still decode; the upper bound shows that the cut did
  // remove frames.
  EXPECT_GE(decoded, 2 * fps) << test::probeFile(cut).dump();
  EXPECT_LT(decoded, frames);
}

}  // namespace
}  // namespace vireo
