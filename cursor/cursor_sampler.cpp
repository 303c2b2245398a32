#include "cursor/cursor_sampler.h"

#include <algorithm>
#include <cmath>

#include <asio/post.hpp>

#include "platform/clock.h"

namespace vireo {

namespace {
constexpr double kMinimumHz = 60;
constexpr double kMaximumHz = 240;
}  // namespace

double clampSampleRate(double requestedHz) {
  const double atLeast = std::isnan(requestedHz) ? kMinimumHz : std::max(requestedHz, kMinimumHz);
  return std::min(atLeast, kMaximumHz);
}

std::shared_ptr<CursorSampler> CursorSampler::create(
    asio::io_context& queue, const Platform& platform, std::shared_ptr<Timeline> timeline,
    std::optional<std::filesystem::path> cursorsDir, double requestedHz,
    std::function<double()> clock) {
  return std::shared_ptr<CursorSampler>(new CursorSampler(
      queue, platform, std::move(timeline), std::move(cursorsDir), requestedHz,
      clock ? std::move(clock) : std::function<double()>(hostTimeNow)));
}

CursorSampler::CursorSampler(asio::io_context& queue, const Platform& platform,
                             std::shared_ptr<Timeline> timeline,
                             std::optional<std::filesystem::path> cursorsDir, double requestedHz,
                             std::function<double()> clock)
    : queue_(queue),
      pointer_(platform.pointer),
      cursors_(platform.cursors),
      clock_(std::move(clock)),
      shapes_(platform.cursors, std::move(cursorsDir)),
      hz_(clampSampleRate(requestedHz)),
      timeline_(std::move(timeline)) {
  if (platform.displays) {
    primaryHeight_ = platform.displays->displayBounds(platform.displays->mainDisplayId()).height;
  }
}

void CursorSampler::start() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  // No handler of this sampler runs yet, so the timer may be set up here.
  timer_.emplace(queue_);
  ++generation_;
  startedAt_ = std::chrono::steady_clock::now();
  ticksScheduled_ = 0;
  armTimer();
}

void CursorSampler::stop() {
  {
    // Waits at most for a tick's bookkeeping: the server is never asked under the lock.
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    running_ = false;
  }
  ++generation_;
  // The timer belongs to the queue's thread, which may be busy in a tick.
  asio::post(queue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_.reset();
  });
}

void CursorSampler::armTimer() {
  using namespace std::chrono;
  // Each deadline comes from the start time and the tick number, so the rate
  // does not drift; ticks missed while the queue was busy are skipped, not
  // run in a burst.
  const auto now = steady_clock::now();
  auto deadline = startedAt_ + duration_cast<steady_clock::duration>(
                                   duration<double>(double(ticksScheduled_) / hz_));
  if (ticksScheduled_ > 0 && deadline < now) {
    const double behind = duration<double>(now - startedAt_).count();
    ticksScheduled_ = uint64_t(std::floor(behind * hz_)) + 1;
    deadline = startedAt_ + duration_cast<steady_clock::duration>(
                                duration<double>(double(ticksScheduled_) / hz_));
  }
  ++ticksScheduled_;
  timer_->expires_at(deadline);
  timer_->async_wait([weak = weak_from_this(), generation = generation_.load()](std::error_code error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->timer_ || !self->running_) return;
    self->tick();
    self->armTimer();
  });
}

void CursorSampler::tick() {
  const double now = clock_();
  if (timeline_ && timeline_->isPaused()) {
    force_ = true;
    return;
  }
  // Both may wait on the display server: asked before the lock is taken.
  const Point location = pointer_ ? pointer_->mouseLocation() : Point{};
  const CursorRef cursor = cursors_ ? cursors_->currentCursor() : nullptr;
  const Point origin = areaOrigin_ ? areaOrigin_() : Point{};
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_) return;
  int index;
  if (cursor) {
    index = shapes_.identifyCursor(*cursor);
  } else if (shapes_.lastIndex() >= 0) {
    index = shapes_.lastIndex();
  } else {
    index = shapes_.arrowIndex();
  }
  track_.append(now, location.x - origin.x, primaryHeight_ - location.y - origin.y, index, force_);
  force_ = false;
}

}  // namespace vireo
