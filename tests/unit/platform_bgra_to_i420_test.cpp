// BGRA to limited-range BT.709 4:2:0 against the formula in double
// precision: every kernel, odd sizes and places, random and extreme pixels,
// and nothing written outside the area.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/color/bgra_to_i420.h"

namespace vireo {
namespace {

constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr uint8_t kUntouched = 0xA5;

struct Exact {
  double y, u, v;
};

// The formula, on the average of the pixels a sample covers.
Exact exact(double b, double g, double r) {
  const double luma = kKr * r + kKg * g + kKb * b;
  return {16 + 219.0 / 255 * luma, 128 + 224.0 / 255 * (b - luma) / (2 * (1 - kKb)),
          128 + 224.0 / 255 * (r - luma) / (2 * (1 - kKr))};
}

struct Planes {
  int width, height;
  // Each plane with a border of untouched samples around the area.
  static constexpr int kBorder = 24;
  std::vector<uint8_t> y, u, v;
  int yStride, cStride;

  Planes(int w, int h) : width(w), height(h) {
    yStride = w + 2 * kBorder + 3;
    cStride = (w + 1) / 2 + 2 * kBorder + 1;
    y.assign(size_t(yStride) * (h + 2 * kBorder), kUntouched);
    u.assign(size_t(cStride) * ((h + 1) / 2 + 2 * kBorder), kUntouched);
    v = u;
  }
  I420Area area() {
    return {y.data() + kBorder * yStride + kBorder, yStride, u.data() + kBorder * cStride + kBorder, cStride,
            v.data() + kBorder * cStride + kBorder, cStride};
  }
  int at(const std::vector<uint8_t>& p, int stride, int x, int yy) const {
    return p[size_t(yy + kBorder) * stride + x + kBorder];
  }
};

enum class Pixels { kRandom, kExtremes };

struct Source {
  std::vector<uint8_t> bytes;
  ptrdiff_t stride;
  const uint8_t* origin;
  const uint8_t* pixel(int x, int y) const { return origin + y * stride + x * 4; }
};

// An area at an odd place of a larger frame whose rows are an odd number of
// bytes apart, so no load is aligned. The area's last pixel ends the
// buffer, so reading past it shows under the address sanitizer.
Source makeSource(int width, int height, int offsetX, int offsetY, Pixels kind, uint32_t seed) {
  Source s;
  s.stride = ptrdiff_t(width + offsetX + 5) * 4 + 1;
  s.bytes.resize(size_t(s.stride) * (height + offsetY - 1) + size_t(offsetX + width) * 4);
  std::mt19937 random(seed);
  for (uint8_t& b : s.bytes) b = kind == Pixels::kExtremes ? (random() & 1 ? 255 : 0) : uint8_t(random());
  s.origin = s.bytes.data() + offsetY * s.stride + offsetX * 4;
  return s;
}

struct Check {
  double worst = 0;      // largest |result - exact|
  double bias = 0;       // mean of result - exact
  long samples = 0;
  std::string first;     // the first sample off by more than one
  std::string outside;   // the first sample written outside the area
};

void compare(Check& c, const char* plane, int x, int y, int got, double want) {
  const double error = got - want;
  c.worst = std::max(c.worst, std::abs(error));
  c.bias += error;
  ++c.samples;
  if (std::abs(error) > 1 && c.first.empty()) {
    c.first = std::string(plane) + " " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) +
              " for " + std::to_string(want);
  }
}

Check convertAndCheck(const Source& s, int width, int height, ColorKernel kernel, Planes& planes) {
  bgraToI420Bt709(s.origin, s.stride, width, height, planes.area(), kernel);
  Check c;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = s.pixel(x, y);
      compare(c, "Y", x, y, planes.at(planes.y, planes.yStride, x, y), exact(p[0], p[1], p[2]).y);
    }
  }
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    for (int cx = 0; cx < (width + 1) / 2; ++cx) {
      double b = 0, g = 0, r = 0;
      int n = 0;
      for (int y = 2 * cy; y < std::min(height, 2 * cy + 2); ++y) {
        for (int x = 2 * cx; x < std::min(width, 2 * cx + 2); ++x, ++n) {
          const uint8_t* p = s.pixel(x, y);
          b += p[0];
          g += p[1];
          r += p[2];
        }
      }
      const Exact e = exact(b / n, g / n, r / n);
      compare(c, "U", cx, cy, planes.at(planes.u, planes.cStride, cx, cy), e.u);
      compare(c, "V", cx, cy, planes.at(planes.v, planes.cStride, cx, cy), e.v);
    }
  }
  c.bias /= double(c.samples);
  // Everything around the area must be as it was.
  struct Plane {
    const char* name;
    const std::vector<uint8_t>& samples;
    int stride, width, height;
  } all[] = {{"Y", planes.y, planes.yStride, width, height},
             {"U", planes.u, planes.cStride, (width + 1) / 2, (height + 1) / 2},
             {"V", planes.v, planes.cStride, (width + 1) / 2, (height + 1) / 2}};
  for (const Plane& p : all) {
    const int rows = int(p.samples.size() / size_t(p.stride));
    for (int y = -Planes::kBorder; y < rows - Planes::kBorder && c.outside.empty(); ++y) {
      for (int x = -Planes::kBorder; x < p.stride - Planes::kBorder; ++x) {
        const bool inside = x >= 0 && x < p.width && y >= 0 && y < p.height;
        if (!inside && planes.at(p.samples, p.stride, x, y) != kUntouched) {
          c.outside = std::string(p.name) + " " + std::to_string(x) + "," + std::to_string(y);
          break;
        }
      }
    }
  }
  return c;
}

std::vector<ColorKernel> kernelsHere() {
  std::vector<ColorKernel> kernels{ColorKernel::kScalar};
  if (fastestColorKernel() != ColorKernel::kScalar) kernels.push_back(fastestColorKernel());
  return kernels;
}

std::string kernelName(ColorKernel k) { return k == ColorKernel::kScalar ? "scalar" : "avx2"; }

struct Area {
  int width, height, offsetX, offsetY;
};

// Sizes around the vector width (16 pixels) and its multiples, odd and
// even, one pixel wide or high.
const Area kAreas[] = {
    {1, 1, 0, 0},  {2, 1, 1, 0},   {1, 2, 0, 1},   {3, 3, 3, 1},    {15, 1, 1, 2},  {16, 2, 0, 0},
    {17, 3, 5, 3}, {31, 5, 2, 7},  {32, 4, 7, 2},  {33, 7, 1, 1},   {47, 9, 3, 3},  {64, 6, 0, 5},
    {65, 2, 9, 0}, {127, 3, 1, 1}, {257, 33, 13, 11},
};

TEST(BgraToI420Bt709, EverySampleWithinOneOfTheFormula) {
  uint32_t seed = 1;
  for (ColorKernel kernel : kernelsHere()) {
    for (Pixels kind : {Pixels::kRandom, Pixels::kExtremes}) {
      for (const Area& a : kAreas) {
        SCOPED_TRACE(kernelName(kernel) + (kind == Pixels::kRandom ? " random " : " extremes ") +
                     std::to_string(a.width) + "x" + std::to_string(a.height) + " at " + std::to_string(a.offsetX) +
                     "," + std::to_string(a.offsetY));
        const Source s = makeSource(a.width, a.height, a.offsetX, a.offsetY, kind, seed++);
        Planes planes(a.width, a.height);
        const Check c = convertAndCheck(s, a.width, a.height, kernel, planes);
        EXPECT_EQ(c.first, "") << "worst error " << c.worst;
        EXPECT_EQ(c.outside, "") << "written outside the area";
      }
    }
  }
}

// Rounded, not truncated: over many random pixels the errors cancel out.
TEST(BgraToI420Bt709, ErrorsAreRoundingOnly) {
  for (ColorKernel kernel : kernelsHere()) {
    SCOPED_TRACE(kernelName(kernel));
    const Source s = makeSource(255, 129, 3, 1, Pixels::kRandom, 99);
    Planes planes(255, 129);
    const Check c = convertAndCheck(s, 255, 129, kernel, planes);
    EXPECT_LT(c.worst, 0.6);
    EXPECT_LT(std::abs(c.bias), 0.02);
  }
}

TEST(BgraToI420Bt709, KnownColours) {
  struct Case {
    const char* name;
    uint8_t b, g, r;
    int y, u, v;
  } cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},      {"white", 255, 255, 255, 235, 128, 128},
      {"mid grey", 128, 128, 128, 126, 128, 128}, {"red", 0, 0, 255, 63, 102, 240},
      {"green", 0, 255, 0, 173, 42, 26},     {"blue", 255, 0, 0, 32, 240, 118},
  };
  for (ColorKernel kernel : kernelsHere()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kernelName(kernel) + " " + c.name);
      // Wide enough for the vector kernel, with an odd tail for the scalar one.
      const int width = 35, height = 3;
      std::vector<uint8_t> bgra(size_t(width) * height * 4);
      for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = c.b;
        bgra[i + 1] = c.g;
        bgra[i + 2] = c.r;
        bgra[i + 3] = uint8_t(i);  // alpha plays no part
      }
      Planes planes(width, height);
      bgraToI420Bt709(bgra.data(), width * 4, width, height, planes.area(), kernel);
      for (int x : {0, 16, 33, 34}) {
        EXPECT_EQ(planes.at(planes.y, planes.yStride, x, 2), c.y) << "at " << x;
        EXPECT_EQ(planes.at(planes.u, planes.cStride, x / 2, 1), c.u) << "at " << x;
        EXPECT_EQ(planes.at(planes.v, planes.cStride, x / 2, 1), c.v) << "at " << x;
      }
    }
  }
}

// The vector kernel must give the very samples of the plain one, so a
// picture never depends on the machine it was made on.
TEST(BgraToI420Bt709, KernelsGiveTheSameSamples) {
  if (fastestColorKernel() == ColorKernel::kScalar) GTEST_SKIP() << "only the plain kernel runs here";
  for (const Area& a : kAreas) {
    SCOPED_TRACE(std::to_string(a.width) + "x" + std::to_string(a.height));
    const Source s = makeSource(a.width, a.height, a.offsetX, a.offsetY, Pixels::kRandom, 7);
    Planes plain(a.width, a.height), fast(a.width, a.height);
    bgraToI420Bt709(s.origin, s.stride, a.width, a.height, plain.area(), ColorKernel::kScalar);
    bgraToI420Bt709(s.origin, s.stride, a.width, a.height, fast.area(), fastestColorKernel());
    EXPECT_TRUE(plain.y == fast.y);
    EXPECT_TRUE(plain.u == fast.u);
    EXPECT_TRUE(plain.v == fast.v);
  }
}

}  // namespace
}  // namespace vireo
