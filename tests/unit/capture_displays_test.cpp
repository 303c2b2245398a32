/*
 * Checks how a display's figures turn into capture sizes and JSON. Point lengths become even pixel
 * counts, a requested area is cut to the display's frame and sized by that same rounding, and
 * scale and refresh rate are picked from whichever source reports them. Most tests walk a table of
 * cases, with a trace naming the failing row. Only the loading test goes through the fake display
 * service; the geometry and JSON tests build their DisplayInfo by hand.
 */
#include <gtest/gtest.h>

#include "capture/displays.h"
#include "platform/fake/fake_display_service.h"

namespace vireo {
namespace {

// Half the pixel count is rounded, then doubled: 1512.5 points at scale 2 are 3025 pixels, half is
// 1512.5, which rounds to 1513 and gives 3026.
TEST(EvenPixels, NearestEvenCountOfAtLeastTwo) {
  struct Case {
    double points;
    double scale;
    int pixels;
  } cases[] = {
      {1512.5, 2, 3026},  // exact odd count goes up
      {1001, 1, 1002},
      {3, 1, 4},    // half 1.5 rounds to 2
      {2.9, 1, 2},  // half 1.45 rounds to 1
      {2, 1, 2},
      {0.5, 1, 2},  // never below 2
      {0, 2, 2},
      {1920, 1, 1920},
      {1440, 2, 2880},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.points) + " @" + std::to_string(c.scale));
    EXPECT_EQ(evenPixels(c.points, c.scale), c.pixels);
  }
}

TEST(ResolveGeometry, ClipsRequestedAreaToTheDisplay) {
  // A display left of the main one: frame origin is not (0, 0).
  DisplayInfo display{7, Rect{-1440, 100, 1440, 900}, 2.0, 60, false};
  struct Case {
    const char* name;
    std::optional<Rect> requested;
    // The clipped area in the same coordinates as the display's frame.
    std::optional<Rect> rect;
    // The clipped area measured from the display's own corner: x -1000 on a frame starting at
    // -1440 gives 440. It is empty only when no area was requested; a request that covers the
    // whole display still gets one.
    std::optional<Rect> source;
    // Pixel sizes come from the clipped area, not the requested one: 10.5 points at scale 2 are 21
    // pixels, made even as 22, while 3.25 points are 6.5 and become 6.
    int width;
    int height;
  } cases[] = {
      {"whole display", std::nullopt, Rect{-1440, 100, 1440, 900}, std::nullopt, 2880, 1800},
      {"inside", Rect{-1000, 200, 300, 100}, Rect{-1000, 200, 300, 100}, Rect{440, 100, 300, 100},
       600, 200},
      {"negative width covers the same area", Rect{-500, 200, -300, 100},
       Rect{-800, 200, 300, 100}, Rect{640, 100, 300, 100}, 600, 200},
      {"past the left and top edges", Rect{-2000, 0, 700, 200}, Rect{-1440, 100, 140, 100},
       Rect{0, 0, 140, 100}, 280, 200},
      {"larger than the display", Rect{-5000, -5000, 10000, 10000}, Rect{-1440, 100, 1440, 900},
       Rect{0, 0, 1440, 900}, 2880, 1800},
      {"fractional points are not rounded", Rect{-100.25, 500.5, 10.5, 3.25},
       Rect{-100.25, 500.5, 10.5, 3.25}, Rect{1339.75, 400.5, 10.5, 3.25}, 22, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = resolveGeometry(display, c.requested);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->rect, *c.rect);
    EXPECT_EQ(g->sourceRect, c.source);
    EXPECT_EQ(g->width, c.width);
    EXPECT_EQ(g->height, c.height);
    EXPECT_EQ(g->scale, 2.0);
  }
}

// The minimum holds for each side separately: the fourth area overlaps by 100 points across but
// only 1.5 down, and is still refused.
TEST(ResolveGeometry, NoGeometryWithoutTwoByTwoPointsOfOverlap) {
  DisplayInfo display{1, Rect{0, 0, 1000, 800}, 1.0, 60, true};
  const Rect misses[] = {
      {1000, 0, 100, 100},    // touches the right edge
      {-100, -100, 100, 900}, // touches the left edge
      {999, 10, 100, 100},    // 1 point wide overlap
      {10, 798.5, 100, 100},  // 1.5 points high overlap
      {2000, 2000, 10, 10},   // far away
  };
  for (const auto& r : misses) {
    SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y));
    EXPECT_FALSE(resolveGeometry(display, r).has_value());
  }
  // The overlap runs from 998 to 1000 across and 0 to 2 down, so the limit itself is accepted.
  EXPECT_TRUE(resolveGeometry(display, Rect{998, 0, 100, 2}).has_value());  // exactly 2 x 2
}

TEST(LoadDisplayInfo, ScreenFiguresWinAndFallbacksApply) {
  FakeDisplayService fake;
  fake.mainId = 1;
  // Display 2 has no screen entry, so its scale is 2560 / 1280 = 2.
  fake.displays = {
      // Screen scale and frame rate win over the mode.
      {1, Rect{0, 0, 1512, 982}, DisplayService::Screen{1, 2.0, 120}, DisplayService::Mode{1512, 3024, 60}},
      // No screen: scale from the mode's pixel width, refresh from the mode.
      {2, Rect{1512, 0, 1280, 720}, std::nullopt, DisplayService::Mode{1280, 2560, 59.94005994}},
      // Screen with no frame rate and a 0 Hz mode: 60 Hz.
      {3, Rect{-800, 0, 800, 600}, DisplayService::Screen{3, 1.0, 0}, DisplayService::Mode{800, 800, 0}},
      // Nothing known: scale 1, 60 Hz.
      {4, Rect{0, 982, 640, 480}, std::nullopt, std::nullopt},
  };
  struct Case {
    uint32_t id;
    double scale;
    double refresh;
    bool main;
  } cases[] = {{1, 2.0, 120, true}, {2, 2.0, 59.94005994, false}, {3, 1.0, 60, false}, {4, 1.0, 60, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const DisplayInfo info = loadDisplayInfo(fake, c.id);
    EXPECT_EQ(info.scale, c.scale);
    EXPECT_DOUBLE_EQ(info.refreshHz, c.refresh);
    EXPECT_EQ(info.isMain, c.main);
  }
  // A failed listing yields an empty list, which a caller can't tell from having no displays.
  fake.listFails = true;
  EXPECT_TRUE(activeDisplayIds(fake).empty());
}

TEST(DisplayObject, WritesRoundedNumbersAndEvenPixelSizes) {
  DisplayInfo info{42, Rect{-1440.0, 0, 1440, 900.5}, 2.0, 59.94005994, false};
  // The whole string is compared, so key order and number format count too. The height of 900.5
  // points at scale 2 is 1801 pixels, made even as 1802.
  EXPECT_EQ(*serializeJson(displayObject(info)),
            R"({"id":42,"frame":{"x":-1440,"y":0,"width":1440,"height":900.5},"scale":2,)"
            R"("refreshHz":59.94,"main":false,"pixelWidth":2880,"pixelHeight":1802})");
  DisplayInfo main{1, Rect{0, 0, 1920, 1080}, 1.0, 60.0, true};
  EXPECT_EQ(*serializeJson(displayObject(main)),
            R"({"id":1,"frame":{"x":0,"y":0,"width":1920,"height":1080},"scale":1,)"
            R"("refreshHz":60,"main":true,"pixelWidth":1920,"pixelHeight":1080})");
}

}  // namespace
}  // namespace vireo
