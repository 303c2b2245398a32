// Facts about the machine and the capture service, read without side effects.
#pragma once

#include <string>

namespace vireo {

class SystemInfo {
 public:
  struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
  };

  virtual ~SystemInfo() = default;
  virtual Version osVersion() = 0;
  // Whether the process runs under binary translation.
  virtual bool translated() = 0;
  // Whether screen capture can proceed without asking the user.
  virtual bool screenCaptureAllowed() = 0;
  // Whether the capture start itself asks the user (a desktop's sharing
  // dialog): then a start is not refused for a missing permission up front.
  virtual bool captureStartAsksUser() { return false; }
  // Whether the capture backend is present.
  virtual bool captureBackendAvailable() = 0;
};

// "<major>.<minor>.<patch>" of the running system.
std::string osVersionString(SystemInfo& system);

}  // namespace vireo
