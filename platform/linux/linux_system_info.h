// Machine facts on Linux: the kernel release as the system version, no binary
// translation, and capture allowed when the X display opens with the
// extensions the capture needs.
#pragma once

#include "platform/system_info.h"

namespace vireo {

class LinuxSystemInfo : public SystemInfo {
 public:
  Version osVersion() override;
  bool translated() override { return false; }
  bool screenCaptureAllowed() override;
  bool captureBackendAvailable() override;
};

}  // namespace vireo
