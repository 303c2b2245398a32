/*
 * Decides whether the shared monitor is the wanted display and, if not, puts the reason into
 * words. An output name that maps to a known display decides alone. Otherwise the displays are
 * filtered by size, then by position where that tells something, and the wanted one must be the
 * only one left. The two vendor functions at the end derive the output name and the placeholder
 * flag that a SharedMonitor carries into this comparison.
 */
#include "platform/wayland/monitor_match.h"

#include <algorithm>
#include <cmath>

#include "platform/wayland/output_layout.h"

namespace vireo {
namespace {

constexpr double kTolerance = 1.0;  // logical pixels lost to rounding
constexpr const char* kWlrootsVendor = "wlroots";

std::string describe(int x, int y, int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y);
}

// Joins the ids as prose: 1, 2 and 3 become "1, 2 and 3", and a single id stands alone.
std::string displayList(const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += std::to_string(ids[i]);
  }
  return text;
}

}  // namespace

std::optional<std::string> describeMonitorMismatch(const CaptureDisplay& wanted,
                                                   const std::vector<CaptureDisplay>& all,
                                                   const SharedMonitor& shared) {
  std::vector<CaptureDisplay> candidates = all;
  // The wanted display is added when the list lacks it, so that it counts for the layout's corner
  // and can be matched below.
  if (std::none_of(all.begin(), all.end(), [&](const CaptureDisplay& d) { return d.displayId == wanted.displayId; })) {
    candidates.push_back(wanted);
  }
  // Finds the layout's top-left corner, to shift the frames to the compositor's origin: displays
  // at x -1920 and 0 are compared as 0 and 1920.
  double left = wanted.frame.x, top = wanted.frame.y;
  for (const auto& d : candidates) {
    left = std::min(left, d.frame.x);
    top = std::min(top, d.frame.y);
  }
  const double wantedX = wanted.frame.x - left, wantedY = wanted.frame.y - top;
  const std::string wantedText =
      "display " + std::to_string(wanted.displayId) + " (" +
      describe(int(std::lround(wantedX)), int(std::lround(wantedY)), int(std::lround(wanted.frame.width)),
               int(std::lround(wanted.frame.height))) +
      ")";

  // A name settles it, when it is one of the displays.
  if (shared.outputName) {
    const uint32_t id = wayland::displayIdForName(*shared.outputName);
    if (id == wanted.displayId) return std::nullopt;
    // A name that maps to none of the displays proves nothing, so size and position decide
    // instead.
    if (std::any_of(candidates.begin(), candidates.end(), [&](const CaptureDisplay& d) { return d.displayId == id; })) {
      return "the desktop shared the monitor " + *shared.outputName + " (display " + std::to_string(id) +
             ") instead of " + wantedText;
    }
  }

  // When the desktop gave no size, each display fits.
  auto sizeFits = [&](const CaptureDisplay& d) {
    return !shared.size || (std::fabs(shared.size->first - d.frame.width) <= kTolerance &&
                            std::fabs(shared.size->second - d.frame.height) <= kTolerance);
  };
  // Reads the position without a check, so it may be called only once shared.position is known to
  // be set.
  auto positionFits = [&](const CaptureDisplay& d) {
    return std::fabs(shared.position->first - (d.frame.x - left)) <= kTolerance &&
           std::fabs(shared.position->second - (d.frame.y - top)) <= kTolerance;
  };
  // A position tells something only when it is not a stand-in for any
  // output, and only when a monitor of that size stands there (else the
  // size alone decides).
  const bool placeholder =
      shared.position && shared.originMayBePlaceholder && shared.position->first == 0 && shared.position->second == 0;
  std::vector<uint32_t> bySize, byBoth;
  for (const auto& d : candidates) {
    if (!sizeFits(d)) continue;
    bySize.push_back(d.displayId);
    if (shared.position && !placeholder && positionFits(d)) byBoth.push_back(d.displayId);
  }
  // Position can narrow the size matches but not empty them. With two 1920x1080 displays at x 0
  // and 1920, a position of 1920,0 leaves only the second; a placeholder 0,0 leaves both, and the
  // monitor stays unconfirmed.
  const std::vector<uint32_t>& fitting = byBoth.empty() ? bySize : byBoth;
  const bool wantedFits = std::find(fitting.begin(), fitting.end(), wanted.displayId) != fitting.end();
  if (wantedFits && fitting.size() == 1) return std::nullopt;
  const int sw = shared.size ? shared.size->first : 0, sh = shared.size ? shared.size->second : 0;
  if (wantedFits) {
    // Monitors alike in all the desktop says: recording one of them could
    // record the wrong one without a word.
    return "the desktop shared a " + std::to_string(sw) + "x" + std::to_string(sh) +
           " monitor without saying which: displays " + displayList(fitting) +
           " look alike to it, so it cannot be confirmed to be " + wantedText;
  }
  const int px = shared.position ? shared.position->first : 0, py = shared.position ? shared.position->second : 0;
  return "the desktop shared the monitor " + describe(px, py, sw, sh) + " instead of " + wantedText;
}

std::optional<std::string> outputNameFromRestoreData(const std::string& vendor,
                                                     const std::vector<std::pair<std::string, std::string>>& strings) {
  // Data of another vendor is not searched, even if it has an entry under the same key.
  if (vendor != kWlrootsVendor) return std::nullopt;
  for (const auto& [key, value] : strings) {
    if (key == "output_name" && !value.empty()) return value;
  }
  return std::nullopt;
}

bool originMayBePlaceholder(const std::string& vendor) { return vendor.empty() || vendor == kWlrootsVendor; }

}  // namespace vireo
