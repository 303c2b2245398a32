// Recordings written through the real media writer, as a session writes
// them: grey 160x120 frames at a fixed rate, sine tones appended in small
// buffers at their own video times, and an end given to endSession. For the
// tests that read the writer's files back (the writer's and the mixdown's).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/ffmpeg/ffmpeg_media_writer.h"

namespace vireo::test {

struct RecordedTone {
  int channels = 2;
  double frequency = 440;
  double amplitude = 0.5;
  double sampleRate = 48000;  // of the appended buffers; the track is 48 kHz
  int bufferFrames = 480;     // 10 ms at 48 kHz, as an audio server delivers
  double from = 0;            // video seconds of the first sample
  double until = 0;           // video seconds after the last sample
};

struct Recording {
  int fps = 30;
  int frames = 60;
  double end = 2.0;  // seconds, given to endSession
  std::vector<RecordedTone> tones;
};

// The tone's value at video time `t` (seconds).
inline double toneAt(const RecordedTone& tone, double t) {
  return tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * t);
}

// Writes `r` to `path` with offline settings, so nothing is dropped. With a
// `mixer`, one more track is mixed by it from every tone's track, and
// `mixIntact`, when given, receives the writer's mixedAudioIntact at the end.
inline void writeRecording(const std::string& path, const Recording& r, std::shared_ptr<AudioMixer> mixer = nullptr,
                           bool* mixIntact = nullptr) {
  FfmpegMediaService service;
  MediaWriterCreation created = service.createWriter(path);
  ASSERT_TRUE(created.writer) << created.error.description;
  MediaWriter& w = *created.writer;
  VideoTrackSettings video;
  video.width = 160;
  video.height = 120;
  video.fps = r.fps;
  video.realtime = false;
  std::optional<MediaWriter::InputId> videoInput = w.addVideoInput(video);
  ASSERT_TRUE(videoInput);
  std::vector<MediaWriter::InputId> audioInputs;
  for (const RecordedTone& tone : r.tones) {
    AudioTrackSettings audio;
    audio.channels = tone.channels;
    audio.realtime = false;
    std::optional<MediaWriter::InputId> input = w.addAudioInput(audio);
    ASSERT_TRUE(input);
    audioInputs.push_back(*input);
  }
  if (mixer) {
    AudioMixSettings mix;
    mix.sources = audioInputs;
    mix.track.realtime = false;
    mix.mixer = mixer;
    ASSERT_TRUE(w.addMixedAudioInput(mix));
  }
  ASSERT_TRUE(w.startWriting());

  auto waitReady = [&](MediaWriter::InputId input) {
    while (!w.isReadyForMoreMediaData(input) && w.status() == MediaWriterStatus::writing) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  auto pool = PixelBufferPool::create(video.width, video.height);
  std::vector<int64_t> written(r.tones.size(), 0);  // frames of each tone so far
  for (int i = 0; i < r.frames; ++i) {
    const double now = double(i) / r.fps;
    auto buffer = pool->createPixelBuffer();
    for (int y = 0; y < buffer->height(); ++y) {
      uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
      for (int x = 0; x < 4 * buffer->width(); ++x) row[x] = uint8_t((x / 4 + y + 3 * i) & 0xff);
    }
    waitReady(*videoInput);
    ASSERT_TRUE(w.appendPixelBuffer(*videoInput, buffer, MediaTime::fromSeconds(now, video.timeScale)));
    // Audio up to one frame ahead of the video, like a live source; the last
    // frame brings whatever remains.
    const double horizon = i + 1 == r.frames ? 1e9 : now + 1.0 / r.fps;
    for (size_t k = 0; k < r.tones.size(); ++k) {
      const RecordedTone& tone = r.tones[k];
      const int64_t total = std::llround((tone.until - tone.from) * tone.sampleRate);
      while (written[k] < total && tone.from + written[k] / tone.sampleRate < horizon) {
        const int64_t count = std::min<int64_t>(tone.bufferFrames, total - written[k]);
        auto data = std::make_shared<std::vector<float>>(size_t(count * tone.channels));
        for (int64_t n = 0; n < count; ++n) {
          const float v = float(toneAt(tone, tone.from + (written[k] + n) / tone.sampleRate));
          for (int c = 0; c < tone.channels; ++c) (*data)[size_t(n * tone.channels + c)] = v;
        }
        AudioSampleBuffer b;
        b.data = data;
        b.format = AudioFormat{tone.sampleRate, tone.channels};
        b.numSamples = count;
        b.presentationTime = MediaTime::fromSeconds(tone.from + written[k] / tone.sampleRate, 48000);
        waitReady(audioInputs[k]);
        ASSERT_TRUE(w.appendSampleBuffer(audioInputs[k], b));
        written[k] += count;
      }
    }
  }
  w.endSession(MediaTime::fromSeconds(r.end, video.timeScale));
  std::promise<void> done;
  w.finishWriting([&] { done.set_value(); });
  done.get_future().wait();
  if (mixIntact) *mixIntact = w.mixedAudioIntact();
  ASSERT_EQ(w.status(), MediaWriterStatus::completed) << (w.error() ? w.error()->description : "");
}

}  // namespace vireo::test
