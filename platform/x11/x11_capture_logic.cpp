/*
 * Does the arithmetic around a screen grab: what excluded windows show, when to grab, whether
 * pictures differ, and how a cursor is blended in. Regions are rectangle lists that stay free of
 * overlaps as subtract() splits them, which excludedRegion() relies on. GrabPacer alone keeps
 * state: decide() and wakeAt() read it, and grabbed() moves it on after a grab.
 */
#include "platform/x11/x11_capture_logic.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vireo::x11 {

// Cutting {2,2,4,4} from {0,0,10,10} leaves {0,0,10,2} above, {0,6,10,4} below, {0,2,2,4} left and
// {6,2,4,4} right. A cut that reaches an edge gives an empty piece there, which is dropped.
void subtract(std::vector<PixelRect>& region, const PixelRect& cut) {
  std::vector<PixelRect> out;
  out.reserve(region.size() + 4);
  for (const PixelRect& r : region) {
    const PixelRect overlap = intersection(r, cut);
    if (overlap.empty()) {
      out.push_back(r);
      continue;
    }
    // Bands above and below the overlap span the whole width; the sides
    // only the overlap's height.
    const PixelRect pieces[] = {
        {r.x, r.y, r.width, overlap.y - r.y},
        {r.x, overlap.y + overlap.height, r.width, r.y + r.height - (overlap.y + overlap.height)},
        {r.x, overlap.y, overlap.x - r.x, overlap.height},
        {overlap.x + overlap.width, overlap.y, r.x + r.width - (overlap.x + overlap.width), overlap.height},
    };
    for (const PixelRect& p : pieces) {
      if (!p.empty()) out.push_back(p);
    }
  }
  region.swap(out);
}

PixelRect boundingBox(const std::vector<PixelRect>& region) {
  if (region.empty()) return {};
  int x0 = std::numeric_limits<int>::max(), y0 = x0;
  int x1 = std::numeric_limits<int>::min(), y1 = x1;
  for (const PixelRect& r : region) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<PixelRect> excludedRegion(const std::vector<StackedWindow>& windows, const PixelRect& area) {
  // From the top down: what an excluded window shows is the part of it no
  // window above covers.
  std::vector<PixelRect> result;
  std::vector<PixelRect> uncovered{area};
  for (auto it = windows.rbegin(); it != windows.rend() && !uncovered.empty(); ++it) {
    if (it->excluded) {
      for (const PixelRect& u : uncovered) {
        const PixelRect visible = intersection(u, it->rect);
        if (!visible.empty()) result.push_back(visible);
      }
    }
    // Windows that are not excluded are cut away too, as they hide what lies below. This comes
    // after the visible part is recorded, or a window would hide itself.
    subtract(uncovered, it->rect);
  }
  return result;
}

// Minus infinity makes the first decide() act at once, with or without damage.
GrabPacer::GrabPacer(int fps)
    : interval_(1.0 / (fps > 0 ? fps : 60)),
      nextAllowed_(-std::numeric_limits<double>::infinity()),
      lastGrab_(-std::numeric_limits<double>::infinity()) {}

GrabPacer::Action GrabPacer::decide(double now, bool damaged) const {
  if (now < nextAllowed_) return Action::wait;
  if (damaged) return Action::grab;
  if (now >= lastGrab_ + kRecheckInterval) return Action::recheck;
  return Action::wait;
}

double GrabPacer::wakeAt(bool damaged) const {
  if (damaged) return nextAllowed_;
  return std::max(nextAllowed_, lastGrab_ + kRecheckInterval);
}

void GrabPacer::grabbed(double now) {
  // A slightly late grab keeps the rhythm, a long gap restarts it. At 50 fps with 1.00 due, a grab
  // at 1.005 makes 1.02 next, while one at 1.05 makes it 1.07.
  const double base = now - nextAllowed_ < interval_ ? nextAllowed_ : now;
  nextAllowed_ = base + interval_;
  lastGrab_ = now;
}

bool samePixels(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, int width, int height) {
  // Only the picture's bytes are compared, so row padding may differ.
  const size_t rowBytes = size_t(width) * 4;
  for (int y = 0; y < height; ++y) {
    if (std::memcmp(a + size_t(y) * strideA, b + size_t(y) * strideB, rowBytes) != 0) return false;
  }
  return true;
}

void blendCursor(uint8_t* frame, size_t stride, int frameWidth, int frameHeight, const uint32_t* argb,
                 int cursorWidth, int cursorHeight, int x, int y) {
  const PixelRect visible = intersection({0, 0, frameWidth, frameHeight}, {x, y, cursorWidth, cursorHeight});
  for (int row = visible.y; row < visible.y + visible.height; ++row) {
    uint8_t* dst = frame + size_t(row) * stride + size_t(visible.x) * 4;
    // A cursor at x = -3 is read from its column 3, which lands in frame column 0.
    const uint32_t* src = argb + size_t(row - y) * cursorWidth + (visible.x - x);
    for (int col = 0; col < visible.width; ++col, dst += 4, ++src) {
      const uint32_t p = *src;
      const uint32_t alpha = p >> 24;
      if (alpha == 0) continue;
      const uint32_t keep = 255 - alpha;
      // Premultiplied source over destination, rounded to nearest.
      const uint32_t colours[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};  // B, G, R
      for (int c = 0; c < 3; ++c) {
        // With alpha 128, colour 64 over 200 gives 64 + (200 * 127 + 127) / 255 = 164. The clamp
        // catches colours larger than their alpha allows.
        const uint32_t v = colours[c] + (dst[c] * keep + 127) / 255;
        dst[c] = uint8_t(std::min<uint32_t>(v, 255));
      }
    }
  }
}

}  // namespace vireo::x11
