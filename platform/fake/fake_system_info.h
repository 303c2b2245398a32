// A SystemInfo with set answers, for tests.
#pragma once

#include "platform/system_info.h"

namespace vireo {

class FakeSystemInfo : public SystemInfo {
 public:
  // Knobs.
  Version version{6, 1, 0};
  bool captureAllowed = true;
  bool backendAvailable = true;

  // Counters.
  int captureAllowedCalls = 0;

  Version osVersion() override { return version; }
  bool translated() override { return false; }
  bool screenCaptureAllowed() override {
    ++captureAllowedCalls;
    return captureAllowed;
  }
  bool captureBackendAvailable() override { return backendAvailable; }
};

}  // namespace vireo
