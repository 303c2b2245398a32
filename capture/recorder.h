// Sits between the media sources and the capture writer: maps host-clock
// times to video times through the timeline, leaves out what falls in a
// pause or after the cut time (an audio buffer that reaches past the first
// frame or a pause's end keeps its samples from there on, one that reaches
// into a pause keeps those before it), keeps video times
// strictly increasing, lines each audio track up end to end, and counts what
// it writes and drops.
//
// Every source callback, append and the finish body run on `queue()`.
// `finish`, `discard` and `setCutoff` may be called from any thread;
// `frames` and `dropped` may be read from any thread (they may lag).
// Owned by shared pointers: work it queues for itself holds a reference, so
// its last owner may let go anywhere, even on the recorder's own queue (the
// recorder then ends there once its own work has run). A Recorder owned
// otherwise must not be destroyed from its own queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/capture_writer.h"
#include "capture/timeline.h"
#include "common/audio_track.h"
#include "common/serial_queue.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace vireo {

// The recording queue's label: the tool's reverse-DNS identifier + ".writer".
inline constexpr const char* kRecordingQueueLabel = "dev.vireo.writer";

struct FinishResult {
  enum class Kind { done, failed, noFrames };
  Kind kind = Kind::done;
  double durationMs = 0;  // done: the file's length, not rounded
  std::string message;    // failed

  static FinishResult done(double durationMs) { return {Kind::done, durationMs, {}}; }
  static FinishResult failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
  static FinishResult noFrames() { return {Kind::noFrames, 0, {}}; }
};

// A copy of `buffer` whose presentation time is `newStart`, sharing its
// samples; nothing when the buffer carries no valid timing.
std::optional<AudioSampleBuffer> retimeSampleBuffer(const AudioSampleBuffer& buffer, MediaTime newStart);

// A copy of `buffer` holding only its `count` samples from `first` on, its
// time moved on to the first of them and its duration theirs; nothing when
// it has no format, no valid time, or the range is empty or not inside it.
std::optional<AudioSampleBuffer> sliceSamples(const AudioSampleBuffer& buffer, int64_t first, int64_t count);

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static constexpr int32_t kAudioTimeScale = 48000;
  // Audio that overlaps what its track already holds by more than this
  // (seconds) is left out; less is moved to the track's end.
  static constexpr double kAudioOverlapLimit = 0.05;
  // A still screen's last picture is written again once it has stood this
  // long (video seconds), so the file on disk keeps up with the recording
  // and its audio. A live encoder hands each frame on at once, so one repeat
  // a second keeps the file within about 2 s; each costs a frame's encoding.
  static constexpr double kStillFrameSeconds = 1.0;
  // No video sample lasts longer than this (video seconds), even where no
  // repeat was written live (the self-test's simulated clock).
  static constexpr double kLongestFrameSeconds = 1.0;

  Recorder(std::shared_ptr<CaptureWriter> writer, std::shared_ptr<Timeline> timeline);
  ~Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // On queue() only. `hostTime` in host-clock seconds.
  void recordVideoFrame(std::shared_ptr<PixelBuffer> buffer, double hostTime);
  // On queue() only. The buffer's time is on the host clock.
  void recordAudio(const AudioSampleBuffer& buffer, AudioTrack track);
  // On queue() only, called often (a few times a second) while recording:
  // repeats the last picture when the screen has stood still for
  // kStillFrameSeconds up to `hostTime` (host-clock seconds).
  void repeatStillFrame(double hostTime);
  // Sets the cut time at once, then closes the file on the queue after the
  // work already queued. The completion runs on the queue for noFrames and
  // an immediate failure, otherwise on the writer's thread.
  void finish(double stopHostTime, std::function<void(FinishResult)> completion);
  // Closes the recorder and deletes the file, on the queue.
  void discard();
  // Media taken after `hostTime` is ignored from now on.
  void setCutoff(double hostTime);

  int64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  SerialQueue& queue() { return queue_; }
  const std::shared_ptr<CaptureWriter>& writer() const { return writer_; }
  const std::shared_ptr<Timeline>& timeline() const { return timeline_; }

  // Installed before media flows; called on queue(). onFirstFrame gets the
  // host time of the frame that is video time 0, once, when the first frame
  // was written. onFatal gets the message of the first write failure.
  std::function<void(double)> onFirstFrame;
  std::function<void(std::string)> onFatal;

 private:
  double cutoff() const;
  void finishBody(double stopHostTime, const std::function<void(FinishResult)>& completion);
  // Appends the last picture again at video time `at` (seconds); true when written.
  bool appendRepeat(double at, bool wait);

  std::shared_ptr<CaptureWriter> writer_;
  std::shared_ptr<Timeline> timeline_;
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> dropped_{0};
  double lastOut_ = 0;
  int64_t lastValue_ = -1;
  std::shared_ptr<PixelBuffer> lastBuffer_;
  bool lastWasRepeat_ = false;
  std::map<AudioTrack, double> audioEnd_;
  bool closed_ = false;
  mutable std::mutex cutoffLock_;
  double cutoff_;
  // Last member: destroyed first, it runs what is still queued while the
  // fields above are alive.
  SerialQueue queue_{kRecordingQueueLabel};
};

}  // namespace vireo
