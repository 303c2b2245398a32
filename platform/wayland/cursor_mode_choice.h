// Which of the ScreenCast portal's cursor modes a recording asks for, and
// what follows for the host: whether the cursor is in the picture and
// whether it can be logged beside it. A mode the portal does not offer
// closes its session, so only offered modes are chosen. Pure.
#pragma once

#include <cstdint>

#include "platform/screen_capture_service.h"

namespace vireo {

// The portal's `cursor_mode` bits.
constexpr uint32_t kPortalCursorHidden = 1;
constexpr uint32_t kPortalCursorEmbedded = 2;
constexpr uint32_t kPortalCursorMetadata = 4;

struct CursorModeChoice {
  uint32_t mode = kPortalCursorHidden;  // one bit, for SelectSources
  CursorDelivery delivery;
};

// `available`: the portal's AvailableCursorModes (0 when unknown); `showCursor`:
// the host wants the cursor drawn into the picture.
CursorModeChoice chooseCursorMode(uint32_t available, bool showCursor);

}  // namespace vireo
