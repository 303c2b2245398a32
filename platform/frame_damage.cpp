/*
 * Remembers what changed in recent frames and answers for a span by joining their rectangle lists.
 * The joined list may hold overlaps, which mergeOverlapping can reduce to disjoint boxes. One
 * mutex guards counter and deque, keeping frame numbers and entries in step.
 */
#include "platform/frame_damage.h"

#include <algorithm>

namespace vireo {

// With grid 16, x 5 and width 20 become x 0 and width 32; in a frame 30 wide the right edge stops
// at 30, off the grid.
DamageRect alignRect(const DamageRect& r, int grid, int width, int height) {
  const int x0 = std::max(0, r.x) / grid * grid;
  const int y0 = std::max(0, r.y) / grid * grid;
  const int x1 = std::min(width, (r.x + r.width + grid - 1) / grid * grid);
  const int y1 = std::min(height, (r.y + r.height + grid - 1) / grid * grid);
  return {x0, y0, x1 - x0, y1 - y0};
}

namespace {

bool overlap(const DamageRect& a, const DamageRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

DamageRect bounds(const DamageRect& a, const DamageRect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

void mergeOverlapping(std::vector<DamageRect>& rects) {
  rects.erase(std::remove_if(rects.begin(), rects.end(), [](const DamageRect& r) { return r.empty(); }), rects.end());
  // Starts over after each merge, since the grown box may now reach rectangles already passed;
  // each merge removes one, so the loop ends.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects.size() && !merged; ++i) {
      for (size_t j = i + 1; j < rects.size(); ++j) {
        if (!overlap(rects[i], rects[j])) continue;
        rects[i] = bounds(rects[i], rects[j]);
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
        break;
      }
    }
  }
}

uint64_t FrameDamageLog::record(std::optional<std::vector<DamageRect>> changed) {
  std::lock_guard<std::mutex> guard(mutex_);
  frames_.push_back(std::move(changed));
  if (frames_.size() > kRemembered) frames_.pop_front();
  return ++last_;
}

uint64_t FrameDamageLog::last() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_;
}

std::optional<std::vector<DamageRect>> FrameDamageLog::changedBetween(uint64_t from, uint64_t to) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (from == 0 || to < from || to > last_) return std::nullopt;
  const uint64_t first = last_ - frames_.size() + 1;  // the oldest frame remembered
  // Frame `from` itself may be forgotten: with last_ 40 and 32 entries, first is 9, so 8 can be
  // answered and 7 cannot.
  if (from + 1 < first) return std::nullopt;
  std::vector<DamageRect> changed;
  for (uint64_t frame = from + 1; frame <= to; ++frame) {
    const auto& rects = frames_[frame - first];
    if (!rects) return std::nullopt;
    changed.insert(changed.end(), rects->begin(), rects->end());
  }
  return changed;
}

}  // namespace vireo
