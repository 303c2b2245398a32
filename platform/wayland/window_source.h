// Whether the desktop's ScreenCast portal offers single windows (its
// window source): where it does not, its dialog offers screens only. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vireo {

// The portal's source `types` bits.
constexpr uint32_t kPortalSourceMonitor = 1;
constexpr uint32_t kPortalSourceWindow = 2;

// Why a window cannot be recorded through a portal offering `sourceTypes`
// (its AvailableSourceTypes; 0 when unknown); nothing when it can.
std::optional<std::string> windowSourceUnavailable(uint32_t sourceTypes);

}  // namespace vireo
