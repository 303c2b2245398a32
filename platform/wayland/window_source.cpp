#include "platform/wayland/window_source.h"

namespace vireo {

std::optional<std::string> windowSourceUnavailable(uint32_t sourceTypes) {
  if (sourceTypes & kPortalSourceWindow) return std::nullopt;
  // xdg-desktop-portal-wlr, for one, shares whole outputs only.
  return "the desktop's screen-sharing portal offers no window source (it shares whole screens only)";
}

}  // namespace vireo
