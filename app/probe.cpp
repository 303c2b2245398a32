/*
 * Gathers the state of the system, display and capture services into one JSON object. Active
 * display ids are looked up first, loaded into infos and turned into a JSON array; the feature
 * flags then mix fixed values with answers from the capture service. The object is returned to the
 * caller, which does the writing.
 */
#include "app/probe.h"

#include <unistd.h>

#include "capture/displays.h"
#include "common/version.h"

namespace vireo {

JsonObject buildProbeReport(Platform& platform) {
  SystemInfo& system = *platform.system;
  JsonArray displays;
  // Only active displays are asked for, and with no infos loaded the array stays empty.
  for (const auto& info : loadDisplayInfos(*platform.displays, activeDisplayIds(*platform.displays))) {
    displays.push_back(displayObject(info));
  }
  // The microphone backend exists on every Linux system; a missing audio
  // server shows up when the capture starts.
  JsonObject features{{"systemAudio", true},
                      {"pause", true},
                      {"areaCapture", true},
                      {"excludeWindows", !platform.screenCapture->windowExclusionUnavailable()},
                      {"microphone", true},
                      {"cursorLog", !platform.screenCapture->cursorLogUnavailable()},
                      {"windowCapture", !platform.screenCapture->windowCaptureUnavailable()}};
  // "ok" is a constant and says nothing about permission or the backend: a host has to read
  // screenCaptureAllowed and sckAvailable for those.
  return JsonObject{{"ok", true},
                    {"version", toolVersion},
                    {"macos", osVersionString(system)},
                    {"arch", "x86_64"},
                    {"translated", system.translated()},
                    {"pid", static_cast<int64_t>(getpid())},
                    {"screenCaptureAllowed", system.screenCaptureAllowed()},
                    {"sckAvailable", system.captureBackendAvailable()},
                    {"features", features},
                    {"displays", displays}};
}

}  // namespace vireo
