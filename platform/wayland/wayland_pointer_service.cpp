/*
 * Turns the stream feed's last pointer position into the pointer service's bottom-left
 * coordinates, and refuses to move the pointer.
 */
#include "platform/wayland/wayland_pointer_service.h"

namespace vireo {

WaylandPointerService::WaylandPointerService(std::shared_ptr<StreamCursorFeed> feed, std::function<double()> mainHeight)
    : feed_(std::move(feed)), mainHeight_(std::move(mainHeight)) {}

Point WaylandPointerService::mouseLocation() {
  // The feed keeps its position when a stream ends, so this may be an old one. With a height of
  // 1080, y 200 becomes 880.
  const auto position = feed_->snapshot().position;
  if (!position) return {};
  const double height = mainHeight_ ? mainHeight_() : 0;
  // Bottom-left origin of the main display, y up.
  return Point{position->x, height - position->y};
}

bool WaylandPointerService::warpPointer(Point) { return false; }

std::optional<std::string> WaylandPointerService::unavailable() const {
  return "Wayland shows the pointer's position only to a running screen recording and lets no program move it";
}

}  // namespace vireo
