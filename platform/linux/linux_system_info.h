// Machine facts on Linux: the kernel release as the system version and no
// binary translation. Whether capture may go ahead and whether its backend
// is present depend on the desktop; the factory hands in its backend's
// answers.
#pragma once

#include <functional>

#include "platform/system_info.h"

namespace vireo {

class LinuxSystemInfo : public SystemInfo {
 public:
  struct CaptureAccess {
    std::function<bool()> allowed;    // a start goes through without asking the user
    std::function<bool()> available;  // the capture backend is there
    bool startAsksUser = false;       // the start shows the desktop's own dialog
  };

  explicit LinuxSystemInfo(CaptureAccess access) : access_(std::move(access)) {}

  Version osVersion() override;
  bool translated() override { return false; }
  bool screenCaptureAllowed() override { return access_.allowed(); }
  bool captureBackendAvailable() override { return access_.available(); }
  bool captureStartAsksUser() override { return access_.startAsksUser; }

 private:
  CaptureAccess access_;
};

}  // namespace vireo
