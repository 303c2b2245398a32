/*
 * Both answers rest on the shared X display, and the server is asked for its extensions anew on
 * each call, since no result is kept here.
 */
#include "platform/x11/x11_capture_access.h"

#include <X11/Xlib.h>

#include "platform/x11/x11_connection.h"

namespace vireo::x11 {

bool captureAllowed() { return sharedDisplay() != nullptr; }

bool captureBackendAvailable() {
  Display* dpy = sharedDisplay();
  if (!dpy) return false;
  int opcode = 0, event = 0, error = 0;
  for (const char* ext : {"MIT-SHM", "XFIXES", "DAMAGE", "Composite"}) {
    if (!XQueryExtension(dpy, ext, &opcode, &event, &error)) return false;
  }
  return true;
}

}  // namespace vireo::x11
