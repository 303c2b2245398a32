// Which monitor GNOME calls primary: org.gnome.Mutter.DisplayConfig's
// GetCurrentState on the session bus (sd-bus). Other desktops do not have
// the interface; the answer is then nothing. A connection of its own per
// call; the call ends by `timeout`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vireo::wayland {

// The connector name ("DP-1", "Meta-0") of the first monitor of the primary
// logical monitor; nothing without the interface or an answer in time.
std::optional<std::string> mutterPrimaryConnector(std::chrono::milliseconds timeout);

}  // namespace vireo::wayland
