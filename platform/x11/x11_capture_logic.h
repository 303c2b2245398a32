// Decisions of the X11 capture thread, kept apart from the X calls so they
// can be tested without a server: rectangle arithmetic for the areas that
// excluded windows cover, when to grab (damage is a hint, a periodic grab
// catches what it misses), whether two frames differ, and drawing the
// cursor into a frame. Coordinates are pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/geometry.h"

namespace vireo::x11 {

// Removes `cut` from the disjoint rectangles of `region`, keeping them disjoint.
void subtract(std::vector<PixelRect>& region, const PixelRect& cut);
PixelRect boundingBox(const std::vector<PixelRect>& region);

struct StackedWindow {
  PixelRect rect;  // outer rectangle, border included
  bool excluded = false;
};

// The parts of `area` where an excluded window is the topmost window, as
// disjoint rectangles. `windows` are the viewable top-level windows from
// bottom to top.
std::vector<PixelRect> excludedRegion(const std::vector<StackedWindow>& windows, const PixelRect& area);

// When to grab. Damaged: as soon as the frame rate allows. Undamaged: once
// `kRecheckInterval` after the last grab anyway, delivering that frame only
// when it differs from the last one delivered, so that a lost damage report
// delays a change by at most that long. Times are host-clock seconds.
class GrabPacer {
 public:
  static constexpr double kRecheckInterval = 1.0;
  enum class Action { wait, grab, recheck };

  explicit GrabPacer(int fps);
  Action decide(double now, bool damaged) const;
  // When decide() can next give something else than wait.
  double wakeAt(bool damaged) const;
  void grabbed(double now);

 private:
  double interval_;
  // Grabs stay on a grid of one interval while they keep up, so the
  // wake-up's own lateness does not lower the rate below the limit.
  double nextAllowed_;
  double lastGrab_;
};

// Whether the first `width` pixels of every row are equal.
bool samePixels(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, int width, int height);

// Draws a premultiplied ARGB cursor image (one uint32 per pixel, alpha in
// the top byte) over a BGRA frame with its top-left corner at (x, y),
// clipped to the frame.
void blendCursor(uint8_t* frame, size_t stride, int frameWidth, int frameHeight, const uint32_t* argb,
                 int cursorWidth, int cursorHeight, int x, int y);

}  // namespace vireo::x11
