// Displays and the capture geometry of a recording. Global display space is
// in points with the origin at the main display's top-left, y down.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/geometry.h"
#include "common/json_value.h"
#include "platform/display_service.h"

namespace vireo {

struct DisplayInfo {
  uint32_t id = 0;
  Rect frame;              // global display space, points
  double scale = 1.0;      // pixels per point, > 0
  double refreshHz = 60.0; // > 0
  bool isMain = false;
};

struct Geometry {
  DisplayInfo display;
  Rect rect;                       // captured area, global display space
  std::optional<Rect> sourceRect;  // captured area, display-local; absent for the whole display
  double scale = 1.0;
  int width = 2;   // output pixels, even, >= 2
  int height = 2;
};

// Active display ids in the system's order; empty when the query fails.
std::vector<uint32_t> activeDisplayIds(DisplayService& displays);
DisplayInfo loadDisplayInfo(DisplayService& displays, uint32_t id);
std::vector<DisplayInfo> loadDisplayInfos(DisplayService& displays, const std::vector<uint32_t>& ids);

// The nearest even pixel count of a length in points, at least 2.
int evenPixels(double points, double scale);

// Nothing when the requested rectangle overlaps the display by less than 2 x 2 points.
std::optional<Geometry> resolveGeometry(const DisplayInfo& display, const std::optional<Rect>& requested);

// The geometry of a recording of one window whose content is `frame`
// (global display space) on `display`: the window's size at the start, even.
Geometry windowGeometry(const DisplayInfo& display, const Rect& frame);

JsonObject rectObject(const Rect& rect);
JsonObject displayObject(const DisplayInfo& display);

}  // namespace vireo
