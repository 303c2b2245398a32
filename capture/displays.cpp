/*
 * Turns what the display service reports into DisplayInfo records and works out the area and pixel
 * size a recording captures. loadDisplayInfo fills gaps in the system's answers, so the geometry
 * functions can multiply by the scale without checking it. resolveGeometry and windowGeometry both
 * size their output through evenPixels, and displayObject reports sizes by the same rule.
 */
#include "capture/displays.h"

#include "common/decimal.h"

namespace vireo {

std::vector<uint32_t> activeDisplayIds(DisplayService& displays) {
  auto list = displays.activeDisplayList();
  return list ? *list : std::vector<uint32_t>{};
}

DisplayInfo loadDisplayInfo(DisplayService& displays, uint32_t id) {
  DisplayInfo info;
  info.id = id;
  info.frame = displays.displayBounds(id);

  std::optional<DisplayService::Screen> screen;
  for (const auto& s : displays.screens()) {
    if (s.displayNumber == id) {
      screen = s;
      break;
    }
  }
  double scale = screen ? screen->backingScale : 0.0;
  double modeRefresh = 0.0;
  if (auto mode = displays.displayMode(id)) {
    // The mode's ratio is used only when no screen matched or its scale is not positive: 5120
    // pixels over 2560 points gives 2.
    if (!(scale > 0) && mode->width > 0) scale = mode->pixelWidth / mode->width;
    modeRefresh = mode->refreshHz;
  }
  double refresh = (screen && screen->maximumFramesPerSecond > 0)
                       ? double(screen->maximumFramesPerSecond)
                       : modeRefresh;
  // These last defaults keep the scale and refresh rate above zero even when neither screen nor
  // mode gave a usable value.
  info.scale = scale > 0 ? scale : 1.0;
  info.refreshHz = refresh > 0 ? refresh : 60.0;
  info.isMain = id == displays.mainDisplayId();
  return info;
}

std::vector<DisplayInfo> loadDisplayInfos(DisplayService& displays, const std::vector<uint32_t>& ids) {
  std::vector<DisplayInfo> infos;
  infos.reserve(ids.size());
  for (uint32_t id : ids) infos.push_back(loadDisplayInfo(displays, id));
  return infos;
}

int evenPixels(double points, double scale) {
  // Rounding half the length and doubling it forces an even result: 100.5 points at 1.5 is 150.75,
  // half is 75.375, rounded 75, so 150.
  const double half = points * scale * 0.5;
  const double n = roundHalfAway(half);
  const double pixels = 2 * n;
  return pixels < 3 ? 2 : static_cast<int>(pixels);
}

std::optional<Geometry> resolveGeometry(const DisplayInfo& display, const std::optional<Rect>& requested) {
  Geometry g;
  g.display = display;
  if (!requested) {
    g.rect = display.frame;
  } else {
    Rect overlap;
    if (!intersect(standardized(*requested), display.frame, &overlap) || overlap.width < 2.0 ||
        overlap.height < 2.0) {
      return std::nullopt;
    }
    g.rect = overlap;
    // Subtracting the display's origin makes the area local: an overlap at x 1500 on a display
    // starting at 1440 gets x 60.
    g.sourceRect = Rect{overlap.minX() - display.frame.minX(), overlap.minY() - display.frame.minY(),
                        overlap.width, overlap.height};
  }
  g.scale = display.scale;
  g.width = evenPixels(g.rect.width, g.scale);
  g.height = evenPixels(g.rect.height, g.scale);
  return g;
}

Geometry windowGeometry(const DisplayInfo& display, const Rect& frame) {
  Geometry g;
  g.display = display;
  // The frame is not clipped to the display, and sourceRect stays empty.
  g.rect = frame;
  g.scale = display.scale;
  g.width = evenPixels(frame.width, display.scale);
  g.height = evenPixels(frame.height, display.scale);
  return g;
}

JsonObject rectObject(const Rect& rect) {
  return JsonObject{{"x", decimalNumber(rect.x, 2)},
                    {"y", decimalNumber(rect.y, 2)},
                    {"width", decimalNumber(rect.width, 2)},
                    {"height", decimalNumber(rect.height, 2)}};
}

JsonObject displayObject(const DisplayInfo& display) {
  return JsonObject{{"id", display.id},
                    {"frame", rectObject(display.frame)},
                    {"scale", display.scale},
                    {"refreshHz", decimalNumber(display.refreshHz, 2)},
                    {"main", display.isMain},
                    {"pixelWidth", evenPixels(display.frame.width, display.scale)},
                    {"pixelHeight", evenPixels(display.frame.height, display.scale)}};
}

}  // namespace vireo
