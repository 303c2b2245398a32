// The pointer on X11: XQueryPointer and XWarpPointer on the root window,
// converted to and from the main display's coordinates. Main thread only.
#pragma once

#include <optional>

#include "platform/pointer_service.h"

namespace vireo {

class X11PointerService : public PointerService {
 public:
  Point mouseLocation() override;
  bool warpPointer(Point global) override;

 private:
  std::optional<Rect> mainRect();

  // The main display's root rectangle, kept between samples: reading the
  // monitors costs a round trip, and the cursor is sampled up to 240 times a
  // second. A layout change (RandR notice) or age refreshes it.
  std::optional<Rect> mainRect_;
  double mainRectAt_ = 0;
  bool watching_ = false;
  int randrEventBase_ = 0;
};

}  // namespace vireo
