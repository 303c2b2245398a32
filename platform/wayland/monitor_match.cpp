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
  auto sizeFits = [&](const CaptureDisplay& d) {
    return !size || (std::fabs(size->first - d.frame.width) <= kTolerance &&
                     std::fabs(size->second - d.frame.height) <= kTolerance);
  };
  auto positionFits = [&](const CaptureDisplay& d) {
    return !position || (std::fabs(position->first - (d.frame.x - left)) <= kTolerance &&
                         std::fabs(position->second - (d.frame.y - top)) <= kTolerance);
  };
  // The monitors the stream may be. A position that no monitor of that size
  // has says nothing (wlroots' portal gives 0,0 for every output): then the
  // size alone decides. Monitors alike in all the portal says cannot be told
  // apart; the one asked for is taken to be among them.
  std::vector<CaptureDisplay> candidates = all;
  if (std::none_of(all.begin(), all.end(), [&](const CaptureDisplay& d) { return d.displayId == wanted.displayId; })) {
    candidates.push_back(wanted);
  }
  std::vector<uint32_t> bySize, byBoth;
  for (const auto& d : candidates) {
    if (!sizeFits(d)) continue;
    bySize.push_back(d.displayId);
    if (positionFits(d)) byBoth.push_back(d.displayId);
  }
  const std::vector<uint32_t>& fitting = byBoth.empty() ? bySize : byBoth;
  if (std::find(fitting.begin(), fitting.end(), wanted.displayId) != fitting.end()) return std::nullopt;
  const double x = wanted.frame.x - left, y = wanted.frame.y - top;
  const int px = position ? position->first : 0, py = position ? position->second : 0;
  const int sw = size ? size->first : 0, sh = size ? size->second : 0;
  return "the desktop shared the monitor " + describe(px, py, sw, sh) + " instead of display " +
         std::to_string(wanted.displayId) + " (" +
         describe(int(std::lround(x)), int(std::lround(y)), int(std::lround(wanted.frame.width)),
                  int(std::lround(wanted.frame.height))) +
         ")";
}

}  // namespace vireo
