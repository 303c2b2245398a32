// Displays on X11: the active XRandR 1.5 monitors in the server's order. A
// display id is the atom of the monitor's name; the main display is the
// primary monitor (the first when none is primary). Global coordinates are
// root coordinates minus the main display's origin; scale is 1.
#pragma once

#include <X11/Xlib.h>

#include "platform/display_service.h"

namespace vireo {
namespace x11 {

struct Monitor {
  uint32_t id = 0;  // the atom of the monitor's name
  bool primary = false;
  Rect root;  // root-window coordinates
  unsigned long firstOutput = 0;  // RROutput; 0 without an output
};

// The active monitors of `dpy` in the server's order; nothing without RandR 1.5.
std::optional<std::vector<Monitor>> readMonitors(Display* dpy);
// The primary monitor, or the first; nullptr for none.
const Monitor* mainMonitor(const std::vector<Monitor>& monitors);
// `monitor`'s rectangle in global display space (points = pixels).
Rect globalFrame(const std::vector<Monitor>& monitors, const Monitor& monitor);

}  // namespace x11

// The main display's rectangle in root-window coordinates (the whole screen
// when there are no monitors); nothing without an X server.
std::optional<Rect> mainMonitorRootRect();

class X11DisplayService : public DisplayService {
 public:
  bool answers(std::chrono::milliseconds limit) override;
  std::optional<std::vector<uint32_t>> activeDisplayList() override;
  uint32_t mainDisplayId() override;
  Rect displayBounds(uint32_t id) override;
  std::vector<Screen> screens() override;
  std::optional<Mode> displayMode(uint32_t id) override;
};

}  // namespace vireo
