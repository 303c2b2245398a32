// Reads the outputs of the running Wayland compositor ($WAYLAND_DISPLAY):
// wl_output (version 2 or later: mode, refresh, transform, scale; version 4
// also the name) and, where offered, xdg-output (name, logical position and
// size). A connection of its own per call, so nothing is shared between
// threads; every wait on the compositor ends by `deadline`.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "platform/wayland/output_layout.h"

namespace vireo::wayland {

struct OutputReading {
  // In the order the compositor announced them; nothing when there is no
  // compositor or it did not answer in time.
  std::optional<std::vector<Output>> outputs;
  // The compositor was reached but did not answer in time (stopped or hung).
  bool timedOut = false;
};

OutputReading readOutputs(std::chrono::milliseconds timeout);

}  // namespace vireo::wayland
