// Feeds a running recording with pattern frames (and tones when asked) in
// place of the screen capture. Its frame clock ticks on the recorder's
// queue; every tick and the stop run there, so the fields need no lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/recorder.h"
#include "selftest/synthetic_sources.h"

namespace vireo {

class PatternSource : public std::enable_shared_from_this<PatternSource> {
 public:
  // The bar grows over this many frames.
  static constexpr int64_t kPatternTotal = 600;

  static std::shared_ptr<PatternSource> create(std::shared_ptr<Recorder> recorder);
  ~PatternSource();
  PatternSource(const PatternSource&) = delete;
  PatternSource& operator=(const PatternSource&) = delete;

  // Once, on the main queue: the first tick is due at once, then every
  // 1/fps seconds.
  void start(int fps, bool systemAudio, bool microphone);
  // Once: stops the clock on the recorder's queue, then calls `completion`
  // there; no tick runs after it.
  void stop(std::function<void()> completion);

  // Index of the next frame to draw (read on the recorder's queue).
  int64_t frame() const { return frame_; }

 private:
  explicit PatternSource(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  void tick();
  // The timer thread: posts a tick at each deadline unless one is still queued.
  void runClock(double interval);
  void stopClock();

  std::shared_ptr<Recorder> recorder_;
  int64_t frame_ = 0;
  std::optional<SineSource> system_;
  std::optional<SineSource> mic_;
  double audioStart_ = 0;
  bool stopped_ = false;  // on the recorder's queue

  std::mutex clockMutex_;
  std::condition_variable clockWake_;
  bool clockStop_ = false;
  bool tickQueued_ = false;
  std::thread clock_;
};

}  // namespace vireo
