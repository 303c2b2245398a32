/*
 * Normalises and intersects rectangles by comparing their edges, once for doubles and once for
 * whole pixels.
 */
#include "common/geometry.h"

#include <algorithm>

namespace vireo {

Rect standardized(const Rect& r) {
  Rect s = r;
  if (s.width < 0) {
    // x 10 with width -4 becomes x 6 with width 4.
    s.x += s.width;
    s.width = -s.width;
  }
  if (s.height < 0) {
    s.y += s.height;
    s.height = -s.height;
  }
  return s;
}

bool intersect(const Rect& a, const Rect& b, Rect* out) {
  const Rect sa = standardized(a);
  const Rect sb = standardized(b);
  const double x0 = std::max(sa.minX(), sb.minX());
  const double y0 = std::max(sa.minY(), sb.minY());
  const double x1 = std::min(sa.maxX(), sb.maxX());
  const double y1 = std::min(sa.maxY(), sb.maxY());
  // On false, `out` is left untouched.
  if (x1 < x0 || y1 < y0) return false;
  *out = Rect{x0, y0, x1 - x0, y1 - y0};
  return true;
}

PixelRect intersection(const PixelRect& a, const PixelRect& b) {
  const int x0 = std::max(a.x, b.x);
  const int y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.width, b.x + b.width);
  const int y1 = std::min(a.y + a.height, b.y + b.height);
  // Unlike the version for doubles, touching edges count as no overlap, and the result is all
  // zeros.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace vireo
