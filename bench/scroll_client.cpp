// For bench/capture_bench.sh: paints one kind of screen content 60 times a
// second for SECONDS seconds, then prints how many frames it painted.
//   scroll_client SECONDS [scroll|typing|full|video|still]
// It prints "window ID" once its window is up.
// scroll: a 960 x 540 window at (100, 100) scrolls a text-like page up by 4
//         pixels a frame;
// typing: the same window gets one glyph-sized block a frame, lines
//         wrapping, and a caret that blinks twice a second;
// full:   the page scrolls in a window as large as the screen;
// video:  natural motion in the 960 x 540 window: a photo-like picture that
//         drifts and zooms by fractions of a pixel a frame;
// still:  the window with the page's first lines, unchanged.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/scroll_page.h"

namespace {

using namespace vireo::bench;

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

enum class Content { scroll, typing, full, video, still };

// A picture with detail at every scale (octaves of smoothed value noise), so
// that a motion of a fraction of a pixel shows.
class Photo {
 public:
  static constexpr int kSize = 1024;  // a power of two: the picture wraps
  Photo() : pixels_(size_t(kSize) * kSize * 3) {
    std::vector<float> sum(size_t(kSize) * kSize * 3, 0.f);
    unsigned seed = 12345;
    float weight = 1.f;
    for (int cell = 256; cell >= 2; cell /= 2, weight *= 0.62f) {
      const int n = kSize / cell;
      std::vector<float> grid(size_t(n) * n * 3);
      for (float& g : grid) {
        seed = seed * 1103515245u + 12345u;
        g = float((seed >> 8) & 0xffff) / 65535.f;
      }
      for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
          const float fx = float(x) / float(cell), fy = float(y) / float(cell);
          const int x0 = int(fx), y0 = int(fy);
          const float ax = fx - float(x0), ay = fy - float(y0);
          const float sx = ax * ax * (3 - 2 * ax), sy = ay * ay * (3 - 2 * ay);
          for (int c = 0; c < 3; ++c) {
            auto at = [&](int gx, int gy) { return grid[(size_t((gy % n) * n + (gx % n))) * 3 + size_t(c)]; };
            const float top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * sx;
            const float bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * sx;
            sum[(size_t(y) * kSize + size_t(x)) * 3 + size_t(c)] += weight * (top + (bottom - top) * sy);
          }
        }
      }
    }
    for (size_t i = 0; i < sum.size(); ++i) pixels_[i] = uint8_t(std::min(255.f, sum[i] * 95.f));
  }
  // Bilinear sample at (x, y) in picture pixels, as 0x00RRGGBB.
  uint32_t sample(float x, float y) const {
    const float fx = std::floor(x), fy = std::floor(y);
    const int x0 = int(fx) & (kSize - 1), y0 = int(fy) & (kSize - 1);
    const int x1 = (x0 + 1) & (kSize - 1), y1 = (y0 + 1) & (kSize - 1);
    const float ax = x - fx, ay = y - fy;
    const uint8_t* p00 = &pixels_[(size_t(y0) * kSize + size_t(x0)) * 3];
    const uint8_t* p10 = &pixels_[(size_t(y0) * kSize + size_t(x1)) * 3];
    const uint8_t* p01 = &pixels_[(size_t(y1) * kSize + size_t(x0)) * 3];
    const uint8_t* p11 = &pixels_[(size_t(y1) * kSize + size_t(x1)) * 3];
    uint32_t rgb = 0;
    for (int c = 0; c < 3; ++c) {
      const float top = float(p00[c]) + float(p10[c] - p00[c]) * ax;
      const float bottom = float(p01[c]) + float(p11[c] - p01[c]) * ax;
      rgb = rgb << 8 | uint32_t(top + (bottom - top) * ay + 0.5f);
    }
    return rgb;
  }

 private:
  std::vector<uint8_t> pixels_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const std::string name = argc > 2 ? argv[2] : "scroll";
  Content content = Content::scroll;
  if (name == "typing") content = Content::typing;
  else if (name == "full") content = Content::full;
  else if (name == "video") content = Content::video;
  else if (name == "still") content = Content::still;
  else if (name != "scroll") {
    std::fprintf(stderr, "scroll_client: unknown content %s\n", name.c_str());
    return 64;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "scroll_client: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const bool full = content == Content::full;
  const int width = full ? DisplayWidth(dpy, screen) : kPageWidth;
  const int height = full ? DisplayHeight(dpy, screen) : kPageHeight;
  const int left = full ? 0 : 100, top = full ? 0 : 100;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(dpy, screen);
  attributes.override_redirect = True;
  const Window window = XCreateWindow(dpy, DefaultRootWindow(dpy), left, top, unsigned(width), unsigned(height), 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect,
                                      &attributes);
  XMapRaised(dpy, window);
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  XSync(dpy, False);
  std::printf("window %lu\n", static_cast<unsigned long>(window));
  std::fflush(stdout);

  Photo* photo = nullptr;
  XImage* image = nullptr;
  if (content == Content::video) {
    photo = new Photo();
    char* data = static_cast<char*>(std::malloc(size_t(width) * size_t(height) * 4));
    image = XCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap, 0, data,
                         unsigned(width), unsigned(height), 32, 0);
  }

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
    switch (content) {
      case Content::still:
        if (painted > 0) break;
        XSetForeground(dpy, gc, kPageInk);
        for (int line = 0; line < height - kPageStep; line += kPageStep) {
          forEachWordInStrip(line, [&](int x, int w) { XFillRectangle(dpy, window, gc, x, line, unsigned(w), kPageStep); });
        }
        break;
      case Content::scroll:
      case Content::full:
        XCopyArea(dpy, window, window, gc, 0, kPageStep, unsigned(width), unsigned(height - kPageStep), 0, 0);
        XSetForeground(dpy, gc, WhitePixel(dpy, screen));
        XFillRectangle(dpy, window, gc, 0, height - kPageStep, unsigned(width), kPageStep);
        XSetForeground(dpy, gc, kPageInk);
        // The page's lines repeat across a wider window.
        for (int across = 0; across < width; across += kPageWidth) {
          forEachWordInStrip(scrolled, [&](int x, int w) {
            XFillRectangle(dpy, window, gc, across + x, height - kPageStep, unsigned(w), kPageStep);
          });
        }
        scrolled += kPageStep;
        break;
      case Content::typing: {
        constexpr int kCell = 8, kLine = 18, kMargin = 20;
        const int perLine = (width - 2 * kMargin) / kCell;
        const int lines = (height - 2 * kMargin) / kLine;
        const int at = painted % (perLine * lines);
        const int x = kMargin + (at % perLine) * kCell, y = kMargin + (at / perLine) * kLine;
        if (at == 0) XClearWindow(dpy, window);
        // A glyph: a few strokes that differ from letter to letter.
        unsigned glyph = unsigned(painted) * 2654435761u;
        XSetForeground(dpy, gc, kPageInk);
        for (int stroke = 0; stroke < 3; ++stroke, glyph >>= 7) {
          XFillRectangle(dpy, window, gc, x + int(glyph % 5), y + int((glyph >> 3) % 9), 1 + (glyph >> 5) % 3,
                         2 + (glyph >> 2) % 8);
        }
        // The caret after it, shown for a quarter second out of each half.
        XSetForeground(dpy, gc, (painted / 15) % 2 ? WhitePixel(dpy, screen) : kPageInk);
        XFillRectangle(dpy, window, gc, x + kCell, y, 2, 14);
        break;
      }
      case Content::video: {
        const float zoom = 1.f + 0.0006f * float(painted);
        const float dx = 0.37f * float(painted), dy = 0.23f * float(painted);
        for (int y = 0; y < height; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(image->data + size_t(y) * size_t(image->bytes_per_line));
          for (int x = 0; x < width; ++x) {
            const float sx = float(x) / zoom + dx, sy = float(y) / zoom + dy;
            row[x] = photo->sample(sx, sy);
          }
        }
        XPutImage(dpy, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        break;
      }
    }
    XSync(dpy, False);
    ++painted;
  }
  std::printf("painted %d\n", painted);
  if (image) XDestroyImage(image);
  delete photo;
  XCloseDisplay(dpy);
  return 0;
}
