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
