// The pointer: where it is and moving it. Called on the main thread.
#pragma once

#include <optional>
#include <string>

#include "common/geometry.h"

namespace vireo {

class PointerService {
 public:
  virtual ~PointerService() = default;
  // Global points with the origin at the main display's bottom-left, y up.
  virtual Point mouseLocation() = 0;
  // Moves the pointer to a point in global display space (top-left origin,
  // y down); true when the system accepted the move.
  virtual bool warpPointer(Point global) = 0;
  // Why this system gives no program the pointer's global position and no
  // way to move it, for the tools to say; nothing where both work.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

}  // namespace vireo
