#include "cursor/cursor_sampler.h"

#include <algorithm>
#include <cmath>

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
    asio::io_context& mainQueue, const Platform& platform, std::shared_ptr<Timeline> timeline,
    std::optional<std::filesystem::path> cursorsDir, double requestedHz,
    std::function<double()> clock) {
  return std::shared_ptr<CursorSampler>(new CursorSampler(
      mainQueue, platform, std::move(timeline), std::move(cursorsDir), requestedHz,
      clock ? std::move(clock) : std::function<double()>(hostTimeNow)));
}

CursorSampler::CursorSampler(asio::io_context& mainQueue, const Platform& platform,
                             std::shared_ptr<Timeline> timeline,
                             std::optional<std::filesystem::path> cursorsDir, double requestedHz,
                             std::function<double()> clock)
    : mainQueue_(mainQueue),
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
  if (timer_) return;
  timer_.emplace(mainQueue_);
  ++generation_;
  startedAt_ = std::chrono::steady_clock::now();
  ticksScheduled_ = 0;
  armTimer();
}

void CursorSampler::stop() {
  ++generation_;
  timer_.reset();  // cancels the pending wait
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
  timer_->async_wait([weak = weak_from_this(), generation = generation_](std::error_code error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->timer_) return;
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
  const Point location = pointer_ ? pointer_->mouseLocation() : Point{};
  int index;
  if (CursorRef cursor = cursors_ ? cursors_->currentCursor() : nullptr) {
    index = shapes_.identifyCursor(*cursor);
  } else if (shapes_.lastIndex() >= 0) {
    index = shapes_.lastIndex();
  } else {
    index = shapes_.arrowIndex();
  }
  track_.append(now, location.x, primaryHeight_ - location.y, index, force_);
  force_ = false;
}

}  // namespace vireo
