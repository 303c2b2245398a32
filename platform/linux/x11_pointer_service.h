// The pointer on X11: XQueryPointer and XWarpPointer on the root window,
// converted to and from the main display's coordinates.
#pragma once

#include "platform/pointer_service.h"

namespace vireo {

class X11PointerService : public PointerService {
 public:
  Point mouseLocation() override;
  bool warpPointer(Point global) override;
};

}  // namespace vireo
