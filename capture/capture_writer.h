// The output MP4 while it is being recorded: one video track encoded from
// BGRA frames and one AAC track per requested audio source. Decides the
// codec and the bit rate, waits for readiness by its own rule, and ends,
// cancels or finishes the file. Timing decisions belong to the recorder.
//
// Created and begun on the main queue; every append, cancel and finish runs
// on the recorder's queue. The finish completion arrives on the media
// writer's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/audio_track.h"
#include "mixdown/live_mix.h"
#include "platform/media_time.h"
#include "platform/media_writer.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace vireo {

struct WriterError {
  std::string description;
};

struct AppendResult {
  enum class Kind { appended, notReady, failed };
  Kind kind = Kind::appended;
  std::string message;  // failed only

  static AppendResult appended() { return {Kind::appended, {}}; }
  static AppendResult notReady() { return {Kind::notReady, {}}; }
  static AppendResult failed(std::string message) { return {Kind::failed, std::move(message)}; }
};

// Average video bit rate in bits per second for the frame size and rate.
int64_t videoBitrate(int width, int height, int fps);
// "h264" or "hevc" for a codec choice ("h264", "hevc", anything else = auto).
std::string resolveCodec(const std::string& choice, int width, int height);

class CaptureWriter;

struct CaptureWriterCreation {
  std::shared_ptr<CaptureWriter> writer;  // null on failure
  WriterError error;
};

class CaptureWriter {
 public:
  static constexpr int32_t kVideoTimeScale = 90000;
  static constexpr int kAudioSampleRate = 48000;
  // Live writers give a forced append this long (seconds), offline ones
  // wait this long for any append.
  static constexpr double kLiveWaitSeconds = 5.0;
  static constexpr double kOfflineWaitSeconds = 60.0;
  static constexpr int kWaitStepMicros = 300;

  // Replaces any file at `url`. `realtime`: a live recording, whose normal
  // appends never wait; offline writing waits for the encoder instead.
  // `mixAudio` with both sources: their limited sum is encoded while
  // recording into one more track, which the finished file lists in their
  // place (see liveMix).
  static CaptureWriterCreation create(MediaService& media, const std::string& url, int width, int height, int fps,
                                      bool systemAudio, bool microphone, bool realtime,
                                      const std::string& codecChoice, bool mixAudio = false);
  // The same on the platform's media service.
  static CaptureWriterCreation create(const std::string& url, int width, int height, int fps, bool systemAudio,
                                      bool microphone, bool realtime, const std::string& codecChoice,
                                      bool mixAudio = false);

  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Starts the file; call once before the first append.
  std::optional<WriterError> begin();
  // `time` on the 1/90000 scale.
  AppendResult appendVideo(std::shared_ptr<PixelBuffer> buffer, MediaTime time, bool forceWait);
  // The last appended picture again at `time` (1/90000 scale): a still
  // screen's repeat, cheaper than appending the same buffer.
  AppendResult appendRepeat(MediaTime time, bool forceWait);
  // The buffer carries its final presentation time.
  AppendResult appendAudio(const AudioSampleBuffer& buffer, AudioTrack track);
  // Whether `input` takes data, after waiting when `wait` is set.
  bool waitForReady(MediaWriter::InputId input, bool wait);
  // Abandons the file and deletes it.
  void cancel();
  // Closes the file at `end` (video seconds). The completion gets nothing on
  // success or the failure's text.
  void finish(double end, std::function<void(std::optional<std::string>)> completion);

  const std::string& url() const { return url_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int fps() const { return fps_; }
  bool realtime() const { return realtime_; }
  const std::string& codec() const { return codec_; }
  int64_t bitrate() const { return bitrate_; }
  bool hasAudioInput(AudioTrack track) const { return audioInputs_.count(track) > 0; }
  // After a successful finish: the limiter count of the mix made while
  // recording when the file holds it in place of the sources; nothing when
  // there was no such mix or it failed (the file then keeps the sources).
  std::optional<int64_t> liveMix() const;
  // What a finished file with `audioTracks` audio tracks leaves to do about
  // the two sources: report the mix made while recording (the file holds it
  // alone), mix the sources now (no intact mix was made), or nothing (fewer
  // than two sources, or a file that keeps the sources beside an intact mix:
  // mixing it again would count them twice; so does a file left as
  // recorded, whatever became of its mix).
  enum class MixAtFinish { none, reportLiveMix, mixNow };
  MixAtFinish mixAtFinish(int64_t audioTracks) const;
  // After a successful finish: nothing when the file is final (a plain MP4);
  // otherwise why it stays as it was recorded (fragmented, every sample
  // readable, every track kept).
  std::optional<std::string> notFinalReason() const { return writer_->notFinalReason(); }
  // Frames of the writer's size, recycled.
  const std::shared_ptr<PixelBufferPool>& pixelBufferPool() const { return pool_; }

 private:
  CaptureWriter() = default;
  std::optional<WriterError> addAudioInput(AudioTrack track, int channels, int bitRate);
  // Description and code of the media writer's error, or "unknown writer error".
  std::string writerErrorText() const;
  AppendResult append(MediaWriter::InputId input, bool wait, const std::function<bool()>& push);

  std::string url_;
  int width_ = 0;
  int height_ = 0;
  int fps_ = 0;
  bool realtime_ = true;
  std::string codec_;
  int64_t bitrate_ = 0;
  std::unique_ptr<MediaWriter> writer_;
  MediaWriter::InputId videoInput_ = 0;
  std::shared_ptr<PixelBufferPool> pool_;
  std::map<AudioTrack, MediaWriter::InputId> audioInputs_;
  std::shared_ptr<Mixdown::LiveMix> liveMix_;
};

}  // namespace vireo
