#include "platform/linux/linux_system_info.h"

#include <X11/Xlib.h>
#include <sys/utsname.h>

#include <cstdio>

#include "platform/x11/x11_connection.h"

namespace vireo {

SystemInfo::Version LinuxSystemInfo::osVersion() {
  Version v;
  utsname name{};
  if (uname(&name) == 0) {
    // "6.1.0-18-amd64": the first three numbers.
    std::sscanf(name.release, "%d.%d.%d", &v.major, &v.minor, &v.patch);
  }
  return v;
}

bool LinuxSystemInfo::screenCaptureAllowed() { return x11::sharedDisplay() != nullptr; }

bool LinuxSystemInfo::captureBackendAvailable() {
  Display* dpy = x11::sharedDisplay();
  if (!dpy) return false;
  int opcode = 0, event = 0, error = 0;
  for (const char* ext : {"MIT-SHM", "XFIXES", "DAMAGE", "Composite"}) {
    if (!XQueryExtension(dpy, ext, &opcode, &event, &error)) return false;
  }
  return true;
}

}  // namespace vireo
