#include "platform/x11/x11_capture_logic.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vireo::x11 {
namespace {

long area(const std::vector<PixelRect>& region) {
  long sum = 0;
  for (const auto& r : region) sum += long(r.width) * r.height;
  return sum;
}

bool covers(const std::vector<PixelRect>& region, int x, int y) {
  return std::any_of(region.begin(), region.end(), [&](const PixelRect& r) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  });
}

TEST(X11CaptureLogic, ExcludedRegionIsWhereAnExcludedWindowIsOnTop) {
  const PixelRect screen{0, 0, 100, 100};
  struct Case {
    const char* name;
    std::vector<StackedWindow> windows;  // bottom to top
    long expectedArea;
    std::vector<std::pair<int, int>> inside, outside;
  };
  const Case cases[] = {
      {"nothing excluded", {{{10, 10, 30, 30}, false}}, 0, {}, {{20, 20}}},
      {"excluded and uncovered", {{{10, 10, 30, 30}, true}}, 900, {{10, 10}, {39, 39}}, {{40, 40}, {9, 10}}},
      {"a window above covers a corner",
       {{{10, 10, 30, 30}, true}, {{30, 30, 30, 30}, false}},
       900 - 100,
       {{10, 10}, {29, 39}},
       {{30, 30}, {35, 35}}},
      {"a window below does not cover", {{{0, 0, 50, 50}, false}, {{10, 10, 30, 30}, true}}, 900, {{10, 10}}, {{5, 5}}},
      {"clipped to the area", {{{90, 90, 30, 30}, true}}, 100, {{95, 95}}, {{89, 89}}},
      {"two excluded windows overlapping",
       {{{0, 0, 20, 20}, true}, {{10, 10, 20, 20}, true}},
       400 + 400 - 100,
       {{5, 5}, {25, 25}, {15, 15}},
       {{25, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto region = excludedRegion(c.windows, screen);
    EXPECT_EQ(area(region), c.expectedArea);  // disjoint pieces: no pixel counted twice
    for (auto [x, y] : c.inside) EXPECT_TRUE(covers(region, x, y)) << x << "," << y;
    for (auto [x, y] : c.outside) EXPECT_FALSE(covers(region, x, y)) << x << "," << y;
  }
}

// The capture thread's loop with a screen that changes at `changeAt` while
// its damage report is lost: the periodic recheck still delivers the change.
TEST(X11CaptureLogic, MissedDamageReportIsRepairedWithinASecond) {
  GrabPacer pacer(60);
  int screen = 0, delivered = -1;
  double deliveredChangeAt = -1;
  const double changeAt = 0.3;
  bool damaged = true;  // the first frame
  double now = 0;
  int grabs = 0;
  while (now < 3.0) {
    if (screen == 0 && now >= changeAt) screen = 1;  // no damage reported
    const auto action = pacer.decide(now, damaged);
    if (action == GrabPacer::Action::wait) {
      const double next = pacer.wakeAt(damaged);
      now = std::min(next, now < changeAt ? changeAt : 3.0);
      continue;
    }
    pacer.grabbed(now);
    ++grabs;
    damaged = false;
    if (action == GrabPacer::Action::grab || screen != delivered) {
      if (screen == 1 && delivered != 1) deliveredChangeAt = now;
      delivered = screen;
    }
  }
  ASSERT_EQ(delivered, 1);
  EXPECT_LE(deliveredChangeAt - changeAt, GrabPacer::kRecheckInterval);
  EXPECT_LE(grabs, 4);  // a resting screen is looked at about once a second
}

TEST(X11CaptureLogic, PacerKeepsTheRateUnderConstantDamageDespiteLateWakeUps) {
  GrabPacer pacer(60);
  int grabs = 0;
  // Wake-ups arrive 0.3 ms late; the grid keeps the rate at the limit.
  for (double now = 0; now < 2.0;) {
    if (pacer.decide(now, true) == GrabPacer::Action::grab) {
      pacer.grabbed(now);
      ++grabs;
    }
    now = std::max(now, pacer.wakeAt(true)) + 0.0003;
  }
  EXPECT_GE(grabs, 118);
  EXPECT_LE(grabs, 121);
}

TEST(X11CaptureLogic, CursorBlendsOverTheFrameAndClips) {
  struct Case {
    const char* name;
    uint32_t cursorPixel;  // premultiplied ARGB
    int x, y;              // cursor position in the 4 x 4 frame
    uint32_t expectedAt11;  // BGR bytes at (1, 1) as 0xRRGGBB
  };
  const Case cases[] = {
      {"opaque red", 0xffff0000, 0, 0, 0xff0000},
      {"transparent", 0x00000000, 0, 0, 0x404040},
      {"half white", 0x80808080, 0, 0, 0xa0a0a0},  // 0x80 + 0x40 * 127 / 255
      {"clipped off the top-left", 0xff00ff00, -1, -1, 0x00ff00},
      {"outside the frame", 0xff00ff00, 10, 10, 0x404040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame(4 * 16, 0x40);
    const std::vector<uint32_t> cursor(3 * 3, c.cursorPixel);
    blendCursor(frame.data(), 16, 4, 4, cursor.data(), 3, 3, c.x, c.y);
    const uint8_t* p = frame.data() + 16 + 4;
    const uint32_t rgb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    EXPECT_EQ(rgb, c.expectedAt11);
  }
}

TEST(X11CaptureLogic, SamePixelsLooksOnlyAtTheImageNotThePadding) {
  std::vector<uint8_t> a(2 * 16, 0), b(2 * 12, 0);
  a[12] = 7;  // padding of a's first row
  EXPECT_TRUE(samePixels(a.data(), 16, b.data(), 12, 3, 2));
  b[12 + 11] = 1;  // last byte of b's second row
  EXPECT_FALSE(samePixels(a.data(), 16, b.data(), 12, 3, 2));
}

}  // namespace
}  // namespace vireo::x11
