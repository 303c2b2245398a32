// What the screen-capture source needs of a start: the display, the windows
// left out, the frame rate, the audio tracks and the cursor switch. The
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
};

}  // namespace vireo
