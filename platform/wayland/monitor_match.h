// Whether the monitor a ScreenCast portal shared is the display that was
// asked for. Nothing in the portal's answer names the monitor: its position
// and size (compositor coordinates, logical pixels) are compared with the
// display's frame. Pure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen_capture_service.h"

namespace vireo {

// Nothing when `position`/`size` fit `wanted` (or say nothing, or fit no
// monitor better); otherwise a text that names both monitors. `all` are every display: compositors place
// the top-left of their layout at 0,0, while global display space has its
// origin at the main display.
std::optional<std::string> describeMonitorMismatch(const CaptureDisplay& wanted,
                                                   const std::vector<CaptureDisplay>& all,
                                                   const std::optional<std::pair<int, int>>& position,
                                                   const std::optional<std::pair<int, int>>& size);

}  // namespace vireo
