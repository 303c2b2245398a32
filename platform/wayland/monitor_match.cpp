#include "platform/wayland/monitor_match.h"

#include <algorithm>
#include <cmath>

namespace vireo {
namespace {

constexpr double kTolerance = 1.0;  // logical pixels lost to rounding

std::string describe(int x, int y, int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y);
}

}  // namespace

std::optional<std::string> describeMonitorMismatch(const CaptureDisplay& wanted,
                                                   const std::vector<CaptureDisplay>& all,
                                                   const std::optional<std::pair<int, int>>& position,
                                                   const std::optional<std::pair<int, int>>& size) {
  double left = wanted.frame.x, top = wanted.frame.y;
  for (const auto& d : all) {
    left = std::min(left, d.frame.x);
    top = std::min(top, d.frame.y);
  }
  const double x = wanted.frame.x - left, y = wanted.frame.y - top;
  bool same = true;
  if (size) {
    same = std::fabs(size->first - wanted.frame.width) <= kTolerance &&
           std::fabs(size->second - wanted.frame.height) <= kTolerance;
  }
  if (position) {
    same = same && std::fabs(position->first - x) <= kTolerance && std::fabs(position->second - y) <= kTolerance;
  }
  if (same) return std::nullopt;
  const int px = position ? position->first : 0, py = position ? position->second : 0;
  const int sw = size ? size->first : 0, sh = size ? size->second : 0;
  return "the desktop shared the monitor " + describe(px, py, sw, sh) + " instead of display " +
         std::to_string(wanted.displayId) + " (" +
         describe(int(std::lround(x)), int(std::lround(y)), int(std::lround(wanted.frame.width)),
                  int(std::lround(wanted.frame.height))) +
         ")";
}

}  // namespace vireo
