// Test tool: maps windows of flat colours and keeps them until its standard
// input closes.
//   color_windows [--wallpaper RRGGBB] SPEC...
//   SPEC = o|m,X,Y,W,H,RRGGBB   o: override-redirect, m: managed (a window
//                               manager may frame it), listed bottom to top
// Prints one line per window, "<id> <x> <y> <w> <h>" (the client's id and
// its place in root coordinates once mapped), then "ready". Commands on
// standard input, one per line, each answered with "ok N" (N counts from 1):
//   color N RRGGBB    repaints window N (0-based)
//   wallpaper RRGGBB  publishes a new wallpaper
//   move N X Y        asks to move window N
//   resize N W H      asks to resize window N
//   iconify N         asks the window manager to minimise window N
//   map N             maps window N again
//   destroy N         destroys window N
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

unsigned long parseColour(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 16); }

// A root-sized pixmap of one colour, published as the desktop wallpaper the
// way wallpaper setters do, and shown as the root's background.
void setWallpaper(Display* dpy, unsigned long colour) {
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const Pixmap pixmap =
      XCreatePixmap(dpy, root, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), DefaultDepth(dpy, screen));
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XSetForeground(dpy, gc, colour);
  XFillRectangle(dpy, pixmap, gc, 0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
  XFreeGC(dpy, gc);
  const Atom atom = XInternAtom(dpy, "_XROOTPMAP_ID", False);
  XChangeProperty(dpy, root, atom, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pixmap),
                  1);
  XSetWindowBackgroundPixmap(dpy, root, pixmap);
  XClearWindow(dpy, root);
  XSync(dpy, False);
}

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "color_windows: cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);
  std::vector<Window> windows;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wallpaper") == 0 && i + 1 < argc) {
      setWallpaper(dpy, parseColour(argv[++i]));
      continue;
    }
    char kind = 0;
    int x = 0, y = 0, w = 0, h = 0;
    char colour[16] = {};
    if (std::sscanf(argv[i], "%c,%d,%d,%d,%d,%15s", &kind, &x, &y, &w, &h, colour) != 6) {
      std::fprintf(stderr, "color_windows: bad window spec %s\n", argv[i]);
      return 2;
    }
    XSetWindowAttributes attributes{};
    attributes.background_pixel = parseColour(colour);
    attributes.override_redirect = kind == 'o';
    attributes.event_mask = StructureNotifyMask;
    const Window window = XCreateWindow(dpy, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    // A user-given place and size, which window managers keep.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = w;
    hints.height = h;
    XSetWMNormalHints(dpy, window, &hints);
    XStoreName(dpy, window, "color_windows");
    XMapRaised(dpy, window);
    // A window manager that is still starting can drop the map request:
    // ask again until the window is mapped.
    bool mapped = false;
    for (int attempt = 0; !mapped && attempt < 30; ++attempt) {
      XEvent event;
      while (XCheckTypedWindowEvent(dpy, window, MapNotify, &event)) mapped = true;
      if (mapped) break;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&fd, 1, 1000) <= 0) XMapRaised(dpy, window);
      XSync(dpy, False);
    }
    if (!mapped) {
      std::fprintf(stderr, "color_windows: window %s never mapped\n", argv[i]);
      return 1;
    }
    windows.push_back(window);
  }
  XSync(dpy, False);
  for (Window window : windows) {
    Window child = 0;
    int rx = 0, ry = 0;
    XWindowAttributes a;
    XGetWindowAttributes(dpy, window, &a);
    XTranslateCoordinates(dpy, window, root, 0, 0, &rx, &ry, &child);
    std::printf("%lu %d %d %d %d\n", window, rx, ry, a.width, a.height);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  int answered = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "color") {
      size_t index = 0;
      std::string colour;
      in >> index >> colour;
      if (index < windows.size()) {
        XSetWindowBackground(dpy, windows[index], parseColour(colour));
        XClearWindow(dpy, windows[index]);
      }
    } else if (command == "move" || command == "resize") {
      size_t index = 0;
      int a = 0, b = 0;
      in >> index >> a >> b;
      if (index < windows.size()) {
        if (command == "move") {
          XMoveWindow(dpy, windows[index], a, b);
        } else {
          XResizeWindow(dpy, windows[index], unsigned(a), unsigned(b));
        }
      }
    } else if (command == "iconify" || command == "map" || command == "destroy") {
      size_t index = 0;
      in >> index;
      if (index < windows.size()) {
        if (command == "iconify") {
          XIconifyWindow(dpy, windows[index], DefaultScreen(dpy));
        } else if (command == "map") {
          XMapRaised(dpy, windows[index]);
        } else {
          XDestroyWindow(dpy, windows[index]);
        }
      }
    } else if (command == "wallpaper") {
      std::string colour;
      in >> colour;
      setWallpaper(dpy, parseColour(colour));
    }
    XSync(dpy, False);
    std::printf("ok %d\n", ++answered);
    std::fflush(stdout);
  }
  XCloseDisplay(dpy);
  return 0;
}
