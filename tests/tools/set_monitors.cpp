// Test tool: splits the X screen into two monitors. The right half keeps the
// screen's output and is primary; the left half has no output. Prints the
// two monitor names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>

// Builds both monitors from the current screen size and the first listed output, then has the
// server process the requests before printing. With no display or no output it returns 1 before
// changing anything.
int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "set_monitors: cannot open display\n");
    return 1;
  }
  Window root = DefaultRootWindow(dpy);
  const int width = DisplayWidth(dpy, DefaultScreen(dpy));
  const int height = DisplayHeight(dpy, DefaultScreen(dpy));
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (!res || res->noutput < 1) {
    std::fprintf(stderr, "set_monitors: no output\n");
    return 1;
  }
  RROutput output = res->outputs[0];
  XRRSetOutputPrimary(dpy, root, output);

  XRRMonitorInfo* right = XRRAllocateMonitor(dpy, 1);
  right->name = XInternAtom(dpy, "VIREO-RIGHT", False);
  right->primary = True;
  right->automatic = False;
  right->x = width / 2;
  right->y = 0;
  // Takes the odd pixel so that the halves cover the full width: 1367 gives 683 on the left and
  // 684 here.
  right->width = width - width / 2;
  right->height = height;
  // Millimetres at 4 pixels each, about 102 dpi: 960 pixels give 240.
  right->mwidth = right->width / 4;
  right->mheight = height / 4;
  right->outputs[0] = output;
  XRRSetMonitor(dpy, root, right);

  // Zero outputs, so there is no outputs entry to fill in.
  XRRMonitorInfo* left = XRRAllocateMonitor(dpy, 0);
  left->name = XInternAtom(dpy, "VIREO-LEFT", False);
  left->primary = False;
  left->automatic = False;
  left->x = 0;
  left->y = 0;
  left->width = width / 2;
  left->height = height;
  left->mwidth = left->width / 4;
  left->mheight = height / 4;
  XRRSetMonitor(dpy, root, left);
  XSync(dpy, False);

  // These are atom numbers, not the name strings.
  std::printf("%lu %lu\n", right->name, left->name);
  XFree(right);
  XFree(left);
  XRRFreeScreenResources(res);
  XCloseDisplay(dpy);
  return 0;
}
