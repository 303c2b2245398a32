// Reading and writing MP4 files for the audio mixdown: an opened source with
// its track list, a reader whose outputs hand out samples one at a time, and a
// writer whose inputs take them. The mixdown moves samples between the two on
// its own queues; each output and each input is used from one queue at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/serial_queue.h"

namespace vireo {

// A value or the platform's error text.
template <class T>
class MixMediaResult {
 public:
  MixMediaResult(T value) : value_(std::move(value)) {}
  static MixMediaResult failure(std::string text) {
    MixMediaResult r;
    r.error_ = std::move(text);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  MixMediaResult() = default;
  std::optional<T> value_;
  std::string error_;
};

enum class MixMediaType { video, audio };

// How a player orients a video track (x' = a x + c y + tx, y' = b x + d y + ty).
struct TrackTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const TrackTransform&) const = default;
};

// A track's stored format: codec, its parameters and side data. Opaque
// outside the platform; passed from a source track to a writer input.
struct MixTrackFormat;
// One compressed packet as stored in the file; opaque outside the platform.
struct MixPacket;

struct MixTrackInfo {
  int trackIndex = -1;                           // position among all tracks of the file
  double duration = 0;                           // seconds of the track's time range; 0 when empty
  std::shared_ptr<const MixTrackFormat> format;  // absent when the codec is unknown
  int32_t timescale = 0;                         // ticks per second of the track's times
  TrackTransform transform;                      // identity when the file gives none
  // The file marks this audio track as the mix of its other audio tracks,
  // made while recording: a file cut short holds it beside its sources.
  bool markedAsMix = false;
};

// Interleaved float samples at a fixed rate and channel count.
struct MixPcmFormat {
  int sampleRate = 0;
  int channels = 0;
};

// One timed unit between a reader output and a writer input: a compressed
// packet passed through unchanged, or a run of interleaved float PCM. The
// data is shared and never changed once the buffer is made.
struct MixSample {
  std::shared_ptr<const MixPacket> packet;
  std::shared_ptr<const std::vector<float>> pcm;
  MixPcmFormat format;  // PCM only
  int64_t pts = 0;      // presentation time in 1/timescale seconds
  int32_t timescale = 1;

  bool empty() const { return !packet && !pcm; }
  // Frames of PCM (each holding one value per channel); 1 for a packet.
  int64_t numSamples() const {
    if (pcm) return format.channels > 0 ? int64_t(pcm->size()) / format.channels : 0;
    return packet ? 1 : 0;
  }
  double seconds() const { return timescale > 0 ? double(pts) / timescale : 0; }

  // PCM whose time counts frames at the format's sample rate.
  static MixSample pcmAt(std::shared_ptr<const std::vector<float>> pcm, MixPcmFormat format,
                         int64_t pts) {
    MixSample sample;
    sample.pcm = std::move(pcm);
    sample.format = format;
    sample.timescale = format.sampleRate;
    sample.pts = pts;
    return sample;
  }
};

// An opened media file. loadTracks is safe from any thread, one call at a time.
class MixAsset {
 public:
  virtual ~MixAsset() = default;
  // The tracks of one media type in file order, or the platform's error.
  virtual MixMediaResult<std::vector<MixTrackInfo>> loadTracks(MixMediaType type) = 0;
  // Whether the file was cut short: it ends inside a box, or before samples
  // its tables list. Its tracks then last until their last complete sample,
  // and a reader hands out nothing after it.
  virtual bool cutShort() const = 0;
  // Whether the file is a fragmented MP4 whose fragments no movie box lists
  // yet: a recording killed before its finish. A plain MP4 is final.
  virtual bool fragmented() const = 0;
};

// Hands out one track's samples in order. Called on one queue only.
class MixReaderOutput {
 public:
  virtual ~MixReaderOutput() = default;
  // The next buffer; an empty one at the end of the track or after a failure
  // (the reader's status then tells which).
  virtual MixSample copyNextSampleBuffer() = 0;
};

class MixReader {
 public:
  enum class Status { unknown, reading, failed, cancelled };

  virtual ~MixReader() = default;
  // Compressed packets of `track` exactly as stored; nothing when the reader
  // cannot take the track. Only before startReading.
  virtual std::shared_ptr<MixReaderOutput> addTrackOutput(const MixTrackInfo& track) = 0;
  // The track decoded and converted to `format`; nothing when the reader
  // cannot decode it. Only before startReading.
  virtual std::shared_ptr<MixReaderOutput> addDecodedAudioOutput(const MixTrackInfo& track,
                                                                 MixPcmFormat format) = 0;
  virtual bool startReading() = 0;
  virtual void cancelReading() = 0;
  virtual Status status() const = 0;
  // The failure's text; empty when there is none.
  virtual std::string errorText() const = 0;
};

// Takes one track's samples. isReadyForMoreMediaData, append and
// markAsFinished are called on the queue given to requestMediaDataWhenReady.
class MixWriterInput {
 public:
  virtual ~MixWriterInput() = default;
  // False while this track is ahead of the others; the writer then runs the
  // registered block again once it is ready.
  virtual bool isReadyForMoreMediaData() = 0;
  // False when the writer refuses the buffer (its status then says why).
  virtual bool append(const MixSample& buffer) = 0;
  virtual void markAsFinished() = 0;
  // Runs `block` on `queue` now, and again each time the input becomes ready
  // after it reported not ready. The queue must outlive the writer.
  virtual void requestMediaDataWhenReady(SerialQueue& queue, std::function<void()> block) = 0;
};

struct MixAacSettings {
  int sampleRate = 0;
  int channels = 0;
  int bitRate = 0;  // bits per second
  bool markedAsMix = false;  // the file marks the track as a mix (MixTrackInfo::markedAsMix)
};

class MixWriter {
 public:
  enum class Status { unknown, writing, completed, failed, cancelled };

  virtual ~MixWriter() = default;
  // A track that stores the packets of `source` unchanged, with its format,
  // time scale and transform; nothing when the container cannot hold it.
  virtual std::shared_ptr<MixWriterInput> addPassthroughInput(const MixTrackInfo& source) = 0;
  // A track that encodes interleaved float PCM to AAC; nothing when the
  // encoder refuses the settings.
  virtual std::shared_ptr<MixWriterInput> addAacInput(const MixAacSettings& settings) = 0;
  // Creates the file. On failure nothing is left on disk.
  virtual bool startWriting() = 0;
  // Blocks until the file is closed; the status is then completed or failed.
  virtual void finishWriting() = 0;
  // Stops writing and deletes the file.
  virtual void cancelWriting() = 0;
  virtual Status status() const = 0;
  virtual std::string errorText() const = 0;
};

// Makes a fragmented MP4 (a recording killed before its finish) a plain MP4
// in place, as a finished recording is: one movie box after the media that
// lists every track but those at `leftOut` (MixTrackInfo::trackIndex); their
// samples stay in the file, referred to by no track. Nothing of the media is
// read or moved. An empty text on success; otherwise why the file was left
// as it was (not fragmented, not whole to its end, a write that failed).
std::string finishFragmentedInPlace(const std::filesystem::path& file, const std::vector<int>& leftOut);

// Opens a media file for reading its tracks.
MixMediaResult<std::shared_ptr<MixAsset>> openMixAsset(const std::filesystem::path& file);
// A reader over the same file as `asset`.
MixMediaResult<std::shared_ptr<MixReader>> createMixReader(MixAsset& asset);
// A writer of an MPEG-4 file at `file` (created by startWriting).
MixMediaResult<std::shared_ptr<MixWriter>> createMixWriter(const std::filesystem::path& file);

}  // namespace vireo
