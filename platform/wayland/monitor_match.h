// Whether the monitor a ScreenCast portal shared is the display that was
// asked for. Most portals name no monitor: their position and size
// (compositor coordinates, logical pixels) are compared with the displays'
// frames, and where those fit several displays the monitor is not known.
// wlroots' portal puts every output at 0,0 but keeps the output's name in
// its restore data, which settles it. Pure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen_capture_service.h"

namespace vireo {

// What the desktop said about the monitor it shared.
struct SharedMonitor {
  std::optional<std::pair<int, int>> position = std::nullopt;  // layout coordinates, when the portal says
  std::optional<std::pair<int, int>> size = std::nullopt;
  // The output's name ("HEADLESS-2", "DP-1"), when the portal keeps it.
  std::optional<std::string> outputName = std::nullopt;
  // Whether a position of 0,0 may stand for any output (wlroots' portal, or
  // a portal that did not say who it is): then 0,0 tells nothing.
  bool originMayBePlaceholder = false;
};

// Nothing when `shared` is `wanted`; otherwise why the recording must not
// go on: another monitor (named), or a monitor that cannot be told apart
// from others alike. `all` are every display: compositors place the
// top-left of their layout at 0,0, while global display space has its
// origin at the main display.
std::optional<std::string> describeMonitorMismatch(const CaptureDisplay& wanted,
                                                   const std::vector<CaptureDisplay>& all,
                                                   const SharedMonitor& shared);

// The output's name in a portal's restore data (`vendor`, and its string
// entries), where the portal keeps one: wlroots' does ("output_name").
std::optional<std::string> outputNameFromRestoreData(const std::string& vendor,
                                                     const std::vector<std::pair<std::string, std::string>>& strings);

// Whether a portal whose restore data carries `vendor` (empty: none was
// found) may give 0,0 as every output's position.
bool originMayBePlaceholder(const std::string& vendor);

}  // namespace vireo
