// For bench/capture_bench.sh: a 960 x 540 window at (100, 100) that scrolls
// a text-like page (lines of word-sized blocks) up by 4 pixels 60 times a
// second for SECONDS seconds, then prints how many frames it painted.
//   scroll_client SECONDS
#include <X11/Xlib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "tests/tools/scroll_page.h"

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "scroll_client: cannot open display\n");
    return 1;
  }
  using namespace vireo::bench;
  constexpr int kWidth = kPageWidth, kHeight = kPageHeight, kStep = kPageStep;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  attributes.override_redirect = True;
  const Window window = XCreateWindow(dpy, DefaultRootWindow(dpy), 100, 100, kWidth, kHeight, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapRaised(dpy, window);
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  XSync(dpy, False);
  int painted = 0, scrolled = 0;
  const double start = now();
  for (;;) {
    const double due = start + painted / 60.0;
    const double t = now();
    if (t - start >= seconds) break;
    if (due > t) {
      const double wait = due - t;
      timespec ts{time_t(wait), long((wait - time_t(wait)) * 1e9)};
      nanosleep(&ts, nullptr);
    }
    XCopyArea(dpy, window, window, gc, 0, kStep, kWidth, kHeight - kStep, 0, 0);
    XSetForeground(dpy, gc, WhitePixel(dpy, DefaultScreen(dpy)));
    XFillRectangle(dpy, window, gc, 0, kHeight - kStep, kWidth, kStep);
    XSetForeground(dpy, gc, kPageInk);
    forEachWordInStrip(scrolled, [&](int x, int width) {
      XFillRectangle(dpy, window, gc, x, kHeight - kStep, unsigned(width), kStep);
    });
    scrolled += kStep;
    XSync(dpy, False);
    ++painted;
  }
  std::printf("painted %d\n", painted);
  XCloseDisplay(dpy);
  return 0;
}
