// What the screen-capture source needs of a start: the display or the one
// window recorded, the windows left out, the frame rate, the audio tracks and the cursor switch. The
// session's validated start parameters carry these and more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vireo {

struct CaptureRequest {
  uint32_t displayId = 0;
  int fps = 60;
  std::vector<uint32_t> excludeWindowIds;
  bool systemAudio = false;
  bool microphone = false;
  std::optional<std::string> micDeviceId;
  bool debugShowCursor = false;
  // One window instead of the display: an X window id, or the desktop's
  // own choice through its sharing dialog (`windowPick`).
  std::optional<uint32_t> windowId;
  bool windowPick = false;
  bool recordsWindow() const { return windowId || windowPick; }
};

}  // namespace vireo
