/*
 * Resizes an image by exact area weighting in whole numbers. Each axis is first turned into lists
 * of source indices and overlap weights; the pixel loop then multiplies a row weight by a column
 * weight and sums the four channels. The combined weights of one output pixel add up to srcW ×
 * srcH, which is why one divisor serves the whole picture.
 */
#include "cursor/area_scaler.h"

#include <algorithm>

namespace vireo {
namespace {

struct Tap {
  int src = 0;
  uint64_t weight = 0;
};

// On an axis scaled by dst·src, output pixel d spans [d·src, (d+1)·src) and
// input pixel s spans [s·dst, (s+1)·dst); a tap's weight is their overlap, and
// the weights of one output pixel add up to src.
std::vector<std::vector<Tap>> axisTaps(int src, int dst) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(dst));
  for (int d = 0; d < dst; ++d) {
    const int64_t lo = int64_t(d) * src;
    const int64_t hi = lo + src;
    // For 3 pixels scaled to 2, output 1 spans [3, 6) and starts at input 3 / 2 = 1. Input 1 spans
    // [2, 4) and gets weight 1; input 2 spans [4, 6) and gets weight 2, adding up to 3.
    for (int s = int(lo / dst); s < src && int64_t(s) * dst < hi; ++s) {
      const int64_t from = std::max<int64_t>(lo, int64_t(s) * dst);
      const int64_t to = std::min<int64_t>(hi, int64_t(s + 1) * dst);
      if (to > from) taps[size_t(d)].push_back(Tap{s, uint64_t(to - from)});
    }
  }
  return taps;
}

}  // namespace

std::vector<uint8_t> areaAverageToRgba(const std::vector<uint32_t>& argb, int srcW, int srcH,
                                       int dstW, int dstH) {
  if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return {};
  if (argb.size() != size_t(srcW) * size_t(srcH)) return {};
  const auto xTaps = axisTaps(srcW, dstW);
  const auto yTaps = axisTaps(srcH, dstH);
  const uint64_t total = uint64_t(srcW) * uint64_t(srcH);

  std::vector<uint8_t> out(static_cast<size_t>(dstW) * static_cast<size_t>(dstH) * 4);
  for (int dy = 0; dy < dstH; ++dy) {
    for (int dx = 0; dx < dstW; ++dx) {
      uint64_t a = 0, r = 0, g = 0, b = 0;
      for (const Tap& ty : yTaps[size_t(dy)]) {
        const uint32_t* row = argb.data() + size_t(ty.src) * size_t(srcW);
        for (const Tap& tx : xTaps[size_t(dx)]) {
          const uint32_t p = row[tx.src];
          const uint64_t w = ty.weight * tx.weight;
          a += w * ((p >> 24) & 0xff);
          r += w * ((p >> 16) & 0xff);
          g += w * ((p >> 8) & 0xff);
          b += w * (p & 0xff);
        }
      }
      uint8_t* px = out.data() + (size_t(dy) * size_t(dstW) + size_t(dx)) * 4;
      // Adding half the divisor makes the truncating division round: with a total of 4, a sum of 6
      // gives (6 + 2) / 4 = 2.
      px[0] = uint8_t((r + total / 2) / total);
      px[1] = uint8_t((g + total / 2) / total);
      px[2] = uint8_t((b + total / 2) / total);
      px[3] = uint8_t((a + total / 2) / total);
    }
  }
  return out;
}

}  // namespace vireo
