// Capture access on Wayland. The desktop asks the user in its own dialog;
// a start goes through without it when a restore token is kept for the main
// display. The backend is there when the desktop's ScreenCast portal
// (version 4 or later) and PipeWire answer. Each call is bounded.
#pragma once

#include <filesystem>

#include "platform/display_service.h"

namespace vireo::wayland {

bool captureAllowed(DisplayService& displays, const std::filesystem::path& tokens);
bool captureBackendAvailable();

}  // namespace vireo::wayland
