// Plain rectangle, point and size records (doubles), and whole-pixel
// rectangles. Each user states the coordinate space: global display points,
// display-local points or pixels.
#pragma once

namespace vireo {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool operator==(const Rect&) const = default;
};

// Negative width or height made positive, covering the same area.
Rect standardized(const Rect& r);

// The overlap of two rectangles; nothing when they do not overlap (touching
// edges give an empty rectangle, which is still "something").
bool intersect(const Rect& a, const Rect& b, Rect* out);

// A rectangle of whole pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const PixelRect&) const = default;
};

// The overlap of two pixel rectangles; empty when they do not overlap.
PixelRect intersection(const PixelRect& a, const PixelRect& b);

}  // namespace vireo
