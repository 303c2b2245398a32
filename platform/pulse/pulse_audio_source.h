// One PulseAudio record stream (the monitor of the default sink, the default
// source, or a named source) delivered as interleaved float PCM buffers
// stamped on the host clock. Runs its own threaded main loop; works the same
// against PipeWire's PulseAudio server.
//
// Threads: start and stop from any one thread; onBuffer and onFailure run on
// the PulseAudio main-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sample_buffer.h"

namespace vireo {

// Places consecutive audio buffers on the host clock from a running frame
// count, so their times follow the samples exactly instead of jittering with
// each buffer's measured time. When the measured time runs more than
// `maxDrift` seconds ahead of the count (a slow sound card, or late data),
// the count jumps forward to it, leaving a gap. When the count runs ahead of
// the measured time (a fast card delivers more samples than time passes),
// jumping back would make the buffer overlap the one before it, and the
// recorder lines overlapping audio up end to end: the offset would build up.
// Instead the excess frames at the buffer's start are left out (`skip`), so
// the rest starts where the count stands and lands on its measured time.
// After a discontinuity (lost data, a suspended or moved source) the count
// starts again from the measured time. Pure arithmetic; one thread at a time.
class AudioBufferClock {
 public:
  struct Placement {
    MediaTime start;   // of the frames after `skip`
    int64_t skip = 0;  // leading frames to leave out; all of them when skip == frames
  };

  explicit AudioBufferClock(int sampleRate, double maxDrift = 0.020);
  // Where a buffer of `frames` frames whose first sample was measured at
  // `measuredStart` (host seconds) goes, on a time scale of the sample rate.
  Placement place(double measuredStart, int64_t frames);
  // The next buffer does not follow the previous one.
  void markDiscontinuity() { anchored_ = false; }
  // How often the count was (re-)anchored, the first buffer included.
  int anchorCount() const { return anchors_; }

 private:
  int sampleRate_;
  double maxDrift_;
  bool anchored_ = false;
  int64_t nextTick_ = 0;  // the start of the next buffer, in 1/sampleRate s
  int anchors_ = 0;
};

class PulseAudioSource {
 public:
  struct Options {
    // true: the monitor source of the default sink (system audio).
    bool monitorOfDefaultSink = false;
    // A source name (the microphone); absent = the default source.
    std::optional<std::string> sourceName;
    int sampleRate = 48000;
    int channels = 2;
    // Shown in the server's stream list.
    std::string streamName = "vireo";
  };
  // The buffer's presentation time is the host time of its first sample.
  using BufferHandler = std::function<void(const AudioSampleBuffer&)>;
  // The server went away while recording; a text a person can act on.
  using FailureHandler = std::function<void(const std::string&)>;

  static std::unique_ptr<PulseAudioSource> create(Options options);
  virtual ~PulseAudioSource() = default;

  // Connects and starts recording; blocks until the stream records or
  // fails. The error text names the cause ("no PulseAudio server ...",
  // "no audio source named ..."). A suspended, resumed or moved source does
  // not end the stream.
  virtual std::optional<std::string> start(BufferHandler onBuffer, FailureHandler onFailure) = 0;
  // Ends the stream; no handler runs after it returns. Safe to call twice.
  virtual void stop() = 0;
};

}  // namespace vireo
