// Where the successive frames of one source changed, so that consumers who
// hold an earlier frame's picture redo only what changed since (the
// encoder's colour conversion, the X11 grab into a recycled segment).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/geometry.h"

namespace vireo {

// A changed part of a frame, in the frame's pixels.
using DamageRect = PixelRect;

// `r` grown outwards to multiples of `grid` and clipped to a frame of
// `width` x `height`.
DamageRect alignRect(const DamageRect& r, int grid, int width, int height);
// Rectangles that overlap become their bounding box, until none overlap.
void mergeOverlapping(std::vector<DamageRect>& rects);

// The source records each frame it hands on; any thread may ask. Only the
// latest frames are remembered: older questions have no answer.
class FrameDamageLog {
 public:
  static constexpr size_t kRemembered = 32;

  // Numbers the next frame (from 1): `changed` since the frame before,
  // nothing for a frame that may differ anywhere.
  uint64_t record(std::optional<std::vector<DamageRect>> changed);
  // The number of the last frame recorded, 0 before the first.
  uint64_t last() const;
  // Everything that changed after frame `from` up to frame `to` (empty when
  // `from` == `to`), or nothing when that is not known.
  std::optional<std::vector<DamageRect>> changedBetween(uint64_t from, uint64_t to) const;

 private:
  mutable std::mutex mutex_;
  uint64_t last_ = 0;
  // The changes of frames last_ - size + 1 .. last_.
  std::deque<std::optional<std::vector<DamageRect>>> frames_;
};

}  // namespace vireo
