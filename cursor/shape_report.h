// The "--cursor-shapes [folder]" developer tool: how the shape registry
// classifies each standard cursor, the two standard cursors that lie closest
// together, and the cursor shown now. Runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json_value.h"
#include "platform/cursor_service.h"

namespace vireo {

// With a folder (a path taken as given), each standard cursor's image is
// saved there as "std-<id>.png", and custom shapes met on the way as in a
// recording.
JsonObject shapeReport(const std::shared_ptr<CursorService>& cursors,
                       const std::optional<std::string>& folder);

}  // namespace vireo
