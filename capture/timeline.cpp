/*
 * Turns host times into positions in the recording by subtracting the pauses that ended before
 * them. Until fixOrigin accepts a time, position gives 0 and the optional results are empty. pause
 * opens an interval and resume moves it to the closed list; the queries read both under one lock.
 */
#include "capture/timeline.h"

#include <algorithm>

namespace vireo {

bool Timeline::fixOrigin(double h) {
  std::lock_guard<std::mutex> guard(lock_);
  if (t0_) return false;
  // A sample stamped before the open pause began can still become the origin, even when it arrives
  // during that pause.
  if (openPause_ && h >= *openPause_) return false;
  for (const auto& p : closedPauses_) {
    if (p.start <= h && h < p.end) return false;
  }
  t0_ = h;
  // Pauses wholly before the origin no longer matter; later ones stay, since a
  // frame can be stamped earlier than a pause that was already closed.
  std::erase_if(closedPauses_, [h](const Pause& p) { return p.end <= h; });
  return true;
}

std::optional<double> Timeline::videoTime(double h) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!t0_ || h < *t0_) return std::nullopt;
  if (openPause_ && h >= *openPause_) return std::nullopt;
  double cut = 0;
  for (const auto& p : closedPauses_) {
    // With the origin at 10 and a pause from 12 to 15, 16 gives 3, 15 gives 2 and 12 gives
    // nothing: the end belongs to the recording, the start does not.
    if (h >= p.end) {
      cut += p.end - p.start;
    } else if (h >= p.start) {
      return std::nullopt;
    }
  }
  return h - *t0_ - cut;
}

std::optional<double> Timeline::nextRecorded(double h) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!t0_) return std::nullopt;
  double at = std::max(h, *t0_);
  // Pauses are kept in the order they closed, so one that starts where an
  // earlier one ended comes after it.
  for (const auto& p : closedPauses_) {
    if (p.start <= at && at < p.end) at = p.end;
  }
  if (openPause_ && at >= *openPause_) return std::nullopt;
  return at;
}

std::optional<double> Timeline::nextPauseAt(double h) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!t0_) return std::nullopt;
  std::optional<double> start;
  for (const auto& p : closedPauses_) {
    if (p.start > h && (!start || p.start < *start)) start = p.start;
  }
  if (openPause_ && *openPause_ > h && (!start || *openPause_ < *start)) start = *openPause_;
  if (!start) return std::nullopt;
  return positionLocked(*start);
}

double Timeline::position(double h) const {
  std::lock_guard<std::mutex> guard(lock_);
  return positionLocked(h);
}

// The caller must hold the lock; taking this mutex a second time on the same thread would be
// undefined.
double Timeline::positionLocked(double h) const {
  if (!t0_ || h <= *t0_) return 0;
  const double t0 = *t0_;
  double cut = 0;
  for (const auto& p : closedPauses_) {
    if (h >= p.end) {
      cut += p.end - p.start;
    } else if (h >= p.start) {
      return std::max(p.start - t0 - cut, 0.0);
    }
  }
  if (openPause_ && h >= *openPause_) return std::max(std::max(t0, *openPause_) - t0 - cut, 0.0);
  return h - t0 - cut;
}

void Timeline::pause(double h) {
  std::lock_guard<std::mutex> guard(lock_);
  // A second call while paused keeps the earlier start.
  if (!openPause_) openPause_ = h;
}

bool Timeline::resume(double h) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!openPause_) return false;
  const double opened = *openPause_;
  openPause_.reset();
  // With the origin at 10, a pause opened at 9 and closed at 12 is stored as 10 to 12, because
  // time before the origin must not be cut.
  const double start = (t0_ && *t0_ >= opened) ? *t0_ : opened;
  if (h > start) closedPauses_.push_back(Pause{start, h});
  return true;
}

bool Timeline::isPaused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return openPause_.has_value();
}

std::optional<double> Timeline::origin() const {
  std::lock_guard<std::mutex> guard(lock_);
  return t0_;
}

std::vector<Timeline::VideoPause> Timeline::pausesInVideoTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<VideoPause> result;
  if (!t0_) return result;
  double cut = 0;
  for (const auto& p : closedPauses_) {
    const double duration = p.end - p.start;
    // With the origin at 10, pauses 12 to 15 and 17 to 18 come out at 2 and 4.
    result.push_back(VideoPause{p.start - *t0_ - cut, duration});
    cut += duration;
  }
  return result;
}

}  // namespace vireo
