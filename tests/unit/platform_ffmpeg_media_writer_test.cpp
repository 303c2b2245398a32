// The FFmpeg media writer's files read back with ffprobe and ffmpeg: where
// the audio starts and ends against the video, and what survives the
// writer's destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>

#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "tests/support/media_probe.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

using test::RecordedTone;
using test::Recording;

double number(const nlohmann::json& object, const char* key) {
  return std::stod(object.value(key, std::string("nan")));
}

// Where a stream or the whole file ends for a player: its start plus its length.
double endOf(const nlohmann::json& object) { return number(object, "start_time") + number(object, "duration"); }

TEST(FfmpegMediaWriter, AToneFromVideoTimeZeroIsPresentFromItsFirstSample) {
  struct Case {
    const char* name;
    RecordedTone tone;
  } cases[] = {
      {"stereo at the track's rate", {.channels = 2, .from = 0, .until = 1.0}},
      {"mono at 44.1 kHz, converted", {.channels = 1, .frequency = 660, .sampleRate = 44100, .from = 0, .until = 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("tone.mp4");
    test::writeRecording(path, Recording{.fps = 30, .frames = 30, .end = 1.0, .tones = {c.tone}});
    std::vector<float> pcm = test::decodeAudioChannel(path, 0);
    ASSERT_GE(pcm.size(), 4096u);
    // The first AAC frame (21.3 ms) and the one after it, sample by sample.
    // AAC at these rates keeps a pure tone within a few percent of its
    // amplitude; a lost or shifted start is off by the whole amplitude.
    double worst = 0;
    double squares = 0;
    for (size_t n = 0; n < 2048; ++n) {
      const double error = pcm[n] - test::toneAt(c.tone, n / 48000.0);
      worst = std::max(worst, std::fabs(error));
      squares += error * error;
    }
    EXPECT_LT(worst, 0.1 * c.tone.amplitude);
    EXPECT_LT(std::sqrt(squares / 2048), 0.02 * c.tone.amplitude);
  }
}

TEST(FfmpegMediaWriter, EveryTrackAndTheFileEndAtTheSessionEnd) {
  const double sample = 1.0 / 48000;
  struct Case {
    const char* name;
    int frames;
    double end;
  } cases[] = {
      {"stopped at 2.5 s", 75, 2.5},
      {"a still screen until 2.0 s after 1.5 s of frames", 45, 2.0},
      {"an end on neither a frame nor an AAC frame", 70, 2.3456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("rec.mp4");
    // Both tones run on past the end, as a live source does until it stops.
    Recording r{.fps = 30, .frames = c.frames, .end = c.end, .tones = {}};
    r.tones = {RecordedTone{.channels = 2, .until = c.end + 0.3},
               RecordedTone{.channels = 1, .frequency = 660, .sampleRate = 44100, .until = c.end + 0.25}};
    test::writeRecording(path, r);

    nlohmann::json info = test::probeFile(path);
    ASSERT_FALSE(info.contains("error")) << info.dump();
    EXPECT_NEAR(endOf(info["format"]), c.end, sample) << info["format"].dump();
    auto video = test::probeStreams(path, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_NEAR(endOf(video[0]), c.end, 1.0 / 90000);
    auto audio = test::probeStreams(path, "audio");
    ASSERT_EQ(audio.size(), 2u);
    for (size_t i = 0; i < audio.size(); ++i) {
      SCOPED_TRACE("audio " + std::to_string(i));
      EXPECT_NEAR(endOf(audio[i]), c.end, sample) << audio[i].dump();
      // Nothing starts at or after the end. (The demuxer reports a packet's
      // duration as the step from the one before, so the shortened last one
      // shows only in the stream's length above.)
      auto packets = test::probePackets(path, "a:" + std::to_string(i));
      ASSERT_FALSE(packets.empty());
      EXPECT_LT(packets.back().pts, c.end);
      EXPECT_GT(packets.back().pts, c.end - 1024.0 / 48000);
    }
  }
}

// A finished recording is a plain MP4: one movie box after the media and no
// fragment a reader could follow. Readers that share no code with FFmpeg
// (MediaInfo, GStreamer's demuxer) agree on its tracks and durations, and
// ffmpeg decodes every audio track from video time 0 with no priming
// samples in front.
TEST(FfmpegMediaWriter, AFinishedRecordingIsAPlainMp4ThatOtherReadersAgreeOn) {
  struct Case {
    const char* name;
    int frames;
    double end;
    std::vector<RecordedTone> tones;
  } cases[] = {
      {"system audio and microphone", 75, 2.5,
       {RecordedTone{.channels = 2, .until = 2.8}, RecordedTone{.channels = 1, .frequency = 660, .until = 2.7}}},
      {"one source, an end between frames", 70, 2.3456, {RecordedTone{.channels = 2, .until = 2.5}}},
      {"no audio", 60, 2.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("rec.mp4");
    test::writeRecording(path, Recording{.fps = 30, .frames = c.frames, .end = c.end, .tones = c.tones});

    const std::vector<std::string> boxes = test::topLevelBoxes(path);
    std::string layout;
    for (const auto& b : boxes) layout += b + " ";
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << layout;
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1) << layout;
    EXPECT_EQ(boxes.back(), "moov") << layout;
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mdat"), 1) << layout;

    const size_t audioTracks = c.tones.size();
    nlohmann::json info = test::mediaInfoTracks(path);
    ASSERT_TRUE(info.is_array()) << info.dump();
    size_t video = 0, audio = 0;
    for (const auto& track : info) {
      const std::string type = track.value("@type", "");
      video += type == "Video";
      audio += type == "Audio";
      // MediaInfo gives milliseconds.
      EXPECT_NEAR(number(track, "Duration"), c.end, 0.0015) << track.dump();
    }
    EXPECT_EQ(video, 1u);
    EXPECT_EQ(audio, audioTracks);

    const test::Discovered gst = test::discoverWithGstreamer(path);
    ASSERT_EQ(gst.error, "");
    EXPECT_EQ(gst.video, 1);
    EXPECT_EQ(gst.audio, int(audioTracks));
    EXPECT_NEAR(gst.duration, c.end, 0.001);

    for (size_t i = 0; i < audioTracks; ++i) {
      SCOPED_TRACE("audio " + std::to_string(i));
      const RecordedTone& tone = c.tones[i];
      const std::vector<float> pcm = test::decodeAudioAsPlayed(path, int(i));
      ASSERT_GE(pcm.size(), 4096u);
      double worst = 0;
      for (size_t n = 0; n < 2048; ++n) worst = std::max(worst, std::fabs(pcm[n] - test::toneAt(tone, n / 48000.0)));
      EXPECT_LT(worst, 0.1 * tone.amplitude);
    }
  }
}

TEST(FfmpegMediaWriter, DestroyedWithAFinishQueuedBehindFramesCompletesTheFile) {
  test::TempDir dir;
  const std::string path = dir.file("rec.mp4");
  const int frames = 24;
  std::promise<MediaWriterStatus> finished;
  std::future<MediaWriterStatus> outcome = finished.get_future();
  int completions = 0;
  {
    FfmpegMediaService service;
    MediaWriterCreation created = service.createWriter(path);
    ASSERT_TRUE(created.writer);
    MediaWriter& w = *created.writer;
    VideoTrackSettings video;
    video.width = 1280;
    video.height = 720;
    video.fps = 30;
    video.realtime = false;
    auto input = w.addVideoInput(video);
    ASSERT_TRUE(input);
    ASSERT_TRUE(w.startWriting());
    auto pool = PixelBufferPool::create(video.width, video.height);
    // Queued without waiting for room: the encoder is still on the first
    // frames when the finish and the destruction come.
    for (int i = 0; i < frames; ++i) {
      auto buffer = pool->createPixelBuffer();
      std::memset(buffer->baseAddress(), i * 10, buffer->bytesPerRow() * size_t(buffer->height()));
      ASSERT_TRUE(w.appendPixelBuffer(*input, buffer, MediaTime::fromSeconds(double(i) / video.fps, 90000)));
    }
    w.endSession(MediaTime::fromSeconds(double(frames) / video.fps, 90000));
    w.finishWriting([&] {
      ++completions;
      finished.set_value(w.status());
    });
  }
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the finish was dropped";
  EXPECT_EQ(outcome.get(), MediaWriterStatus::completed);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(test::decodedVideoFrames(path), frames);
}

}  // namespace
}  // namespace vireo
