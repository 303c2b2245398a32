// Writing an MP4 file: one video track encoded from BGRA frames and any
// number of AAC tracks from float PCM. The caller (the capture writer) makes
// every decision about settings, timing and waiting; the implementation only
// encodes, muxes and reports its status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace vireo {

enum class MediaWriterStatus { unknown, writing, completed, failed, cancelled };

struct MediaError {
  std::string description;
  int code = 0;  // negative errno-style code of the media library
};

enum class VideoCodec { h264, hevc };

struct VideoTrackSettings {
  VideoCodec codec = VideoCodec::h264;
  int width = 0;   // pixels
  int height = 0;  // pixels
  int fps = 60;    // expected source frame rate
  int64_t averageBitRate = 8'000'000;  // bits per second
  double maxKeyFrameIntervalSeconds = 1.0;
  bool allowFrameReordering = false;
  // H.264 is always High profile with CABAC, HEVC Main; the level is chosen
  // by the encoder. Colour is always tagged BT.709 (primaries, transfer,
  // matrix), limited range, 4:2:0.
  bool realtime = true;
  int32_t timeScale = 90000;  // ticks per second of the track
};

struct AudioTrackSettings {
  int sampleRate = 48000;
  int channels = 2;
  int bitRate = 192000;
  bool realtime = true;
};

// Makes the samples of a mixed track from the samples of its source tracks,
// as the writer lays each source out on the file's timeline (gapless, from
// file time 0). Positions are frames at the mixed track's rate, which every
// source shares. Called on the writer's encoder thread only.
class AudioMixer {
 public:
  virtual ~AudioMixer() = default;
  // `frames` frames of source `source` (its place in AudioMixSettings::sources)
  // starting at `position`, one plane of floats per channel.
  virtual void addSource(size_t source, int64_t position, const float* const* planes, int channels,
                         int64_t frames) = 0;
  // The mixed frames from where the previous call ended up to `end`,
  // interleaved in the mixed track's channel count; a source without data
  // there counts as silence. Nothing when the mix cannot go on.
  virtual std::optional<std::vector<float>> takeUntil(int64_t end) = 0;
};

struct AudioMixSettings {
  std::vector<int> sources;     // audio inputs, all of the mixed track's rate
  AudioTrackSettings track;     // how the mixed track is encoded
  std::shared_ptr<AudioMixer> mixer;
};

// One output file. Configuration (the inputs) happens before startWriting;
// appends, endSession, finishWriting and cancelWriting afterwards, all from
// one thread. status, error and isReadyForMoreMediaData may be read from any
// thread.
class MediaWriter {
 public:
  using InputId = int;

  virtual ~MediaWriter() = default;

  // Whether the encoder opens with these settings.
  virtual bool canApplyVideoSettings(const VideoTrackSettings& settings) = 0;
  // The new input, or nothing when the file cannot take it.
  virtual std::optional<InputId> addVideoInput(const VideoTrackSettings& settings) = 0;
  virtual std::optional<InputId> addAudioInput(const AudioTrackSettings& settings) = 0;
  // One more AAC track, encoded while recording from what `settings.mixer`
  // makes of the sources' samples; it takes no appends. A finished file lists
  // the mixed track in place of its sources while the mix is intact; the
  // unfinished (fragmented) file keeps every track. Nothing when the file
  // cannot take it. At most one, added after its sources.
  virtual std::optional<InputId> addMixedAudioInput(const AudioMixSettings& settings) = 0;
  // False once the mixed track failed (its encoder, or its mixer). A failed
  // mix does not fail the file: the sources go on and the finished file
  // lists them instead. False when there is no mixed track.
  virtual bool mixedAudioIntact() const = 0;

  // Writes the file header; the file's time 0 is media time 0. False with
  // the reason in error() on failure.
  virtual bool startWriting() = 0;
  virtual MediaWriterStatus status() const = 0;
  virtual std::optional<MediaError> error() const = 0;

  // Whether the input takes more data now without queueing beyond its limit.
  virtual bool isReadyForMoreMediaData(InputId input) const = 0;
  // Queues a frame; the buffer is held, not copied, until it was encoded.
  // False when refused (the reason then in error()).
  virtual bool appendPixelBuffer(InputId input, std::shared_ptr<PixelBuffer> buffer, MediaTime time) = 0;
  // Queues the picture of the last appended frame again at `time`. A still
  // screen's repeat: nothing is converted and it forces no key frame, so it
  // costs little more than the encoder's look at an unchanged picture.
  // False when refused or when no frame came before.
  virtual bool appendRepeatedFrame(InputId input, MediaTime time) = 0;
  // Queues audio at its presentation time; data of another rate or channel
  // count than the track's is converted.
  virtual bool appendSampleBuffer(InputId input, const AudioSampleBuffer& buffer) = 0;

  // The file ends at `end`: the last frame lasts until then and later audio
  // is cut.
  virtual void endSession(MediaTime end) = 0;
  // Encodes what is queued, closes the file and then calls `completion` once
  // on a thread of the writer's own; status() then tells the outcome.
  virtual void finishWriting(std::function<void()> completion) = 0;
  // After a completed finish: nothing when the file is final (a plain MP4
  // that lists what the finish chose); otherwise why it was left as it was
  // recorded (fragmented, every sample readable, every track kept).
  virtual std::optional<std::string> notFinalReason() const = 0;
  // Stops writing; queued data is dropped. The file stays for the caller to delete.
  virtual void cancelWriting() = 0;
};

struct MediaWriterCreation {
  std::unique_ptr<MediaWriter> writer;  // null on failure
  MediaError error;
};

// Creates writers; one per platform.
class MediaService {
 public:
  virtual ~MediaService() = default;
  // A writer for an MPEG-4 file at `path`, fragmented every second so a
  // file cut short stays readable up to its last fragment; a file that
  // finishes is a plain MP4 (one movie box with every sample table).
  virtual MediaWriterCreation createWriter(const std::string& path) = 0;
};

}  // namespace vireo
