#include "platform/cursor_service.h"

#include <atomic>

namespace vireo {

uint64_t newCursorSerial() {
  // X cursor serials are 32-bit, so the upper half of the range is ours.
  static std::atomic<uint64_t> next{uint64_t(1) << 63};
  return next++;
}

CursorRef makeCursor(int w, int h, Point hotspot, std::vector<uint32_t> pixels) {
  auto cursor = std::make_shared<CursorObject>();
  cursor->serial = newCursorSerial();
  cursor->hotspot = hotspot;
  cursor->size = Size{double(w), double(h)};
  cursor->pixelsWide = w;
  cursor->pixelsHigh = h;
  cursor->pixels = std::move(pixels);
  return cursor;
}

}  // namespace vireo
