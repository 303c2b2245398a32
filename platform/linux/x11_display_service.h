// Displays on X11: the active XRandR 1.5 monitors in the server's order. A
// display id is the atom of the monitor's name; the main display is the
// primary monitor (the first when none is primary). Global coordinates are
// root coordinates minus the main display's origin; scale is 1.
#pragma once

#include "platform/display_service.h"

namespace vireo {

// The main display's rectangle in root-window coordinates (the whole screen
// when there are no monitors); nothing without an X server.
std::optional<Rect> mainMonitorRootRect();

class X11DisplayService : public DisplayService {
 public:
  std::optional<std::vector<uint32_t>> activeDisplayList() override;
  uint32_t mainDisplayId() override;
  Rect displayBounds(uint32_t id) override;
  std::vector<Screen> screens() override;
  std::optional<Mode> displayMode(uint32_t id) override;
};

}  // namespace vireo
