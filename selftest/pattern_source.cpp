/*
 * A timer thread posts ticks to the recorder's queue; each tick draws one frame, stamps it with
 * the host time and records it, then the tones up to that time. start() sets the tones and their
 * start time before it launches the thread, because ticks read them without a lock. Two flags end
 * the run: clockStop_ ends the thread, and stopped_ turns away a tick that is still queued.
 */
#include "selftest/pattern_source.h"

#include <chrono>

#include "platform/clock.h"

namespace vireo {

std::shared_ptr<PatternSource> PatternSource::create(std::shared_ptr<Recorder> recorder) {
  return std::shared_ptr<PatternSource>(new PatternSource(std::move(recorder)));
}

PatternSource::~PatternSource() { stopClock(); }

void PatternSource::start(int fps, bool systemAudio, bool microphone) {
  if (systemAudio) system_ = makeSineSource(2, 48000, 440, 0.2);
  if (microphone) mic_ = makeSineSource(1, 44100, 660, 0.2);
  audioStart_ = hostTimeNow();
  double interval = 1.0 / (fps >= 1 ? fps : 1);
  clock_ = std::thread([this, interval] { runClock(interval); });
}

void PatternSource::runClock(double interval) {
  using Clock = std::chrono::steady_clock;
  // Posted ticks hold a weak pointer, so one left in the queue neither keeps the source alive nor
  // runs on a destroyed one.
  std::weak_ptr<PatternSource> weak = weak_from_this();
  SerialQueue& queue = recorder_->queue();
  const Clock::time_point first = Clock::now();
  for (int64_t n = 0;; ++n) {
    // Deadlines from the first one, so ticks do not drift.
    auto deadline = first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n * interval));
    std::unique_lock<std::mutex> lock(clockMutex_);
    if (clockWake_.wait_until(lock, deadline, [this] { return clockStop_; })) return;
    // A queue that is behind gets one tick, not a backlog.
    if (tickQueued_) continue;
    tickQueued_ = true;
    lock.unlock();
    queue.async([weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }
}

void PatternSource::stopClock() {
  {
    std::lock_guard<std::mutex> guard(clockMutex_);
    clockStop_ = true;
  }
  clockWake_.notify_all();
  // Not joinable if start() never ran or the thread was already joined, so the destructor may call
  // this again after stop().
  if (clock_.joinable()) clock_.join();
}

void PatternSource::tick() {
  {
    std::lock_guard<std::mutex> guard(clockMutex_);
    // Cleared before the drawing, so one further tick can queue up behind this one.
    tickQueued_ = false;
  }
  if (stopped_) return;
  const auto& pool = recorder_->writer()->pixelBufferPool();
  if (!pool) return;
  std::shared_ptr<PixelBuffer> buffer = pool->createPixelBuffer();
  if (!buffer) return;
  fillPattern(*buffer, frame_, kPatternTotal);
  // Counts frames drawn, not deadlines, so a skipped tick leaves no gap in the pattern.
  ++frame_;
  double now = hostTimeNow();
  recorder_->recordVideoFrame(std::move(buffer), now);
  if (system_) {
    for (const auto& b : system_->nextBuffers(now, audioStart_)) recorder_->recordAudio(b, AudioTrack::system);
  }
  if (mic_) {
    for (const auto& b : mic_->nextBuffers(now, audioStart_)) recorder_->recordAudio(b, AudioTrack::mic);
  }
}

void PatternSource::stop(std::function<void()> completion) {
  std::weak_ptr<PatternSource> weak = weak_from_this();
  recorder_->queue().async([weak, completion = std::move(completion)] {
    if (auto self = weak.lock()) {
      self->stopped_ = true;
      self->stopClock();
    }
    // Runs even when the source is already gone.
    if (completion) completion();
  });
}

}  // namespace vireo
