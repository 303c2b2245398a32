/*
 * Checks the two steps of showing a picture in a frame of another size: fitInside picks a centred
 * rectangle, and fitPicture draws the scaled picture there and paints the rest black. The first
 * test pins rectangles by number; the second passes the rectangle from fitInside to fitPicture and
 * tests the frame pixel by pixel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/picture_fit.h"

namespace vireo {
namespace {

// The tighter side sets the scale. 100x400 into 200x100 scales by 1/4 to 25x100; the 175 spare
// columns halve to 87.5, cut to 87. 2000x1 scales by 1/10, its height is raised from 0.1 to 1, and
// the 99 spare rows put it at y 49.
TEST(PictureFit, PlacesThePictureCentredWithItsAspectKept) {
  struct Case {
    const char* name;
    int width, height, outWidth, outHeight;
    PixelRect place;
  } cases[] = {
      {"same size", 320, 200, 320, 200, {0, 0, 320, 200}},
      // An odd window in the even frame it started with is not scaled.
      {"one pixel narrower", 301, 199, 302, 200, {0, 0, 301, 199}},
      {"twice as wide: bands above and below", 400, 100, 200, 100, {0, 25, 200, 50}},
      {"four times as tall: bands left and right", 100, 400, 200, 100, {87, 0, 25, 100}},
      {"smaller, same shape: scaled up", 100, 50, 200, 100, {0, 0, 200, 100}},
      {"a sliver keeps at least a pixel", 2000, 1, 200, 100, {0, 49, 200, 1}},
      {"nothing to place", 0, 100, 200, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitInside(c.width, c.height, c.outWidth, c.outHeight), c.place);
  }
}

constexpr uint32_t kBlack = 0xff000000u;
constexpr uint32_t kRed = 0xffff0000u;
constexpr uint32_t kBlue = 0xff0000ffu;

// The colour of each frame pixel after fitting a picture whose left half is
// red and right half blue.
std::vector<uint32_t> fitHalves(int width, int height, int outWidth, int outHeight, const PixelRect& place) {
  std::vector<uint32_t> src(size_t(width * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) src[size_t(y * width + x)] = x < width / 2 ? kRed : kBlue;
  }
  std::vector<uint32_t> dst(size_t(outWidth * outHeight), 0x12345678u);  // stale pixels
  // Strides are in bytes, four to a pixel, with no padding between rows.
  fitPicture(reinterpret_cast<const uint8_t*>(src.data()), size_t(width) * 4, width, height,
             reinterpret_cast<uint8_t*>(dst.data()), size_t(outWidth) * 4, outWidth, outHeight, place);
  return dst;
}

TEST(PictureFit, ScalesIntoThePlaceAndBlacksOutTheRest) {
  struct Case {
    const char* name;
    int width, height, outWidth, outHeight;
  } cases[] = {
      {"wider picture: scaled down, bands above and below", 16, 4, 8, 8},
      {"taller picture: scaled down, bands beside", 4, 16, 8, 8},
      {"smaller picture: scaled up", 2, 2, 8, 8},
      {"a pixel short: unscaled, black row below", 8, 7, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 16x4 in 8x8 becomes 8x2 at y 3, while 8x7 stays unscaled at y 0 because its one spare row
    // halves to 0.
    const PixelRect place = fitInside(c.width, c.height, c.outWidth, c.outHeight);
    const auto frame = fitHalves(c.width, c.height, c.outWidth, c.outHeight, place);
    for (int y = 0; y < c.outHeight; ++y) {
      for (int x = 0; x < c.outWidth; ++x) {
        const bool inside = x >= place.x && x < place.x + place.width && y >= place.y && y < place.y + place.height;
        // The picture's left half lands in the place's left half.
        const uint32_t expected = !inside ? kBlack : (x - place.x) * 2 < place.width ? kRed : kBlue;
        // ASSERT ends the test at the first wrong pixel, so one fault does not print a failure for
        // the whole frame.
        ASSERT_EQ(frame[size_t(y * c.outWidth + x)], expected) << "at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace vireo
