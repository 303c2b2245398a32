// Test tool: shows a cursor, prints "ready" and keeps it shown until its
// standard input closes.
//   cursor_client root NAME...   the root window gets the first theme cursor
//                                found among the names
//   cursor_client custom X Y     a window over the whole screen with a 20 × 20
//                                pink disc cursor (hot spot 10, 10); the
//                                pointer is moved to root (X, Y)
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Premultiplied ARGB: a pink disc inset by 2 with a white bar at x 9, y 4, 2 × 12.
XcursorImage* discImage() {
  XcursorImage* image = XcursorImageCreate(20, 20);
  image->xhot = 10;
  image->yhot = 10;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      const double dx = x + 0.5 - 10, dy = y + 0.5 - 10;
      XcursorPixel p = 0;
      if (dx * dx + dy * dy <= 64) p = 0xffff2d55;
      if (x >= 9 && x < 11 && y >= 4 && y < 16) p = 0xffffffff;
      image->pixels[y * 20 + x] = p;
    }
  }
  return image;
}

void waitForStdinToClose() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cursor_client root NAME... | custom X Y\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cursor_client: cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);
  if (std::strcmp(argv[1], "root") == 0) {
    Cursor cursor = 0;
    for (int i = 2; i < argc && !cursor; ++i) cursor = XcursorLibraryLoadCursor(dpy, argv[i]);
    if (!cursor) {
      std::fprintf(stderr, "cursor_client: no theme cursor among the names\n");
      return 1;
    }
    XDefineCursor(dpy, root, cursor);
  } else if (std::strcmp(argv[1], "custom") == 0 && argc >= 4) {
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(dpy, root, 0, 0, unsigned(DisplayWidth(dpy, screen)),
                                        unsigned(DisplayHeight(dpy, screen)), 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XcursorImage* image = discImage();
    XDefineCursor(dpy, window, XcursorImageLoadCursor(dpy, image));
    XcursorImageDestroy(image);
    XMapRaised(dpy, window);
    XWarpPointer(dpy, None, root, 0, 0, 0, 0, std::atoi(argv[2]), std::atoi(argv[3]));
  } else {
    std::fprintf(stderr, "usage: cursor_client root NAME... | custom X Y\n");
    return 2;
  }
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  waitForStdinToClose();
  XCloseDisplay(dpy);
  return 0;
}
