/*
 * Places a picture centred in a frame with its proportions kept, then copies it there by
 * nearest-pixel sampling with black around it. fitInside computes the placement that fitPicture
 * can take as `place`.
 */
#include "common/picture_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vireo {

PixelRect fitInside(int width, int height, int outWidth, int outHeight) {
  if (width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0) return {};
  int w = width, h = height;
  // A picture at most one pixel short on either side is kept unscaled, so 1919x1080 in a 1920x1080
  // frame stays sharp.
  const bool nearlyFits = width <= outWidth && height <= outHeight && outWidth - width <= 1 && outHeight - height <= 1;
  if (!nearlyFits) {
    // The side that limits the scale fills the frame; the other is rounded.
    if (int64_t(width) * outHeight >= int64_t(height) * outWidth) {
      // 1920x1080 into 1280x1024 gives 1280x720, placed at y 152.
      w = outWidth;
      h = int(std::lround(double(height) * outWidth / width));
    } else {
      h = outHeight;
      w = int(std::lround(double(width) * outHeight / height));
    }
    // A very thin picture can round to 0: 4000x1 into 100x100 keeps a height of 1.
    w = std::clamp(w, 1, outWidth);
    h = std::clamp(h, 1, outHeight);
  }
  return {(outWidth - w) / 2, (outHeight - h) / 2, w, h};
}

void fitPicture(const uint8_t* src, size_t srcStride, int srcWidth, int srcHeight, uint8_t* dst, size_t dstStride,
                int dstWidth, int dstHeight, const PixelRect& place) {
  // Clipping to the frame keeps the writes in bounds when `place` reaches outside it.
  const PixelRect inside = intersection(place, {0, 0, dstWidth, dstHeight});
  // Black, opaque.
  for (int y = 0; y < dstHeight; ++y) {
    // Strides count bytes, while pixels are handled as 32-bit units.
    uint32_t* row = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstStride);
    const bool covered = y >= inside.y && y < inside.y + inside.height;
    if (!covered || inside.empty()) {
      std::fill(row, row + dstWidth, 0xff000000u);
      continue;
    }
    std::fill(row, row + inside.x, 0xff000000u);
    std::fill(row + inside.x + inside.width, row + dstWidth, 0xff000000u);
  }
  if (inside.empty() || srcWidth <= 0 || srcHeight <= 0) return;
  // The source column of each frame column, taken at pixel centres.
  std::vector<int> columns(size_t(inside.width));
  for (int x = 0; x < inside.width; ++x) {
    const int out = inside.x + x - place.x;
    // Four source columns shown in two pick columns 1 and 3. Counting from `place`, not from the
    // clipped area, keeps the scale right when the left part is cut off.
    columns[size_t(x)] = std::min(srcWidth - 1, int((int64_t(out) * 2 + 1) * srcWidth / (int64_t(place.width) * 2)));
  }
  for (int y = 0; y < inside.height; ++y) {
    const int out = inside.y + y - place.y;
    const int sy = std::min(srcHeight - 1, int((int64_t(out) * 2 + 1) * srcHeight / (int64_t(place.height) * 2)));
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + size_t(sy) * srcStride);
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + size_t(inside.y + y) * dstStride) + inside.x;
    // At equal widths the column formula maps each column to itself, so the row can be copied
    // whole.
    if (place.width == srcWidth) {
      std::memcpy(to, from + (inside.x - place.x), size_t(inside.width) * 4);
      continue;
    }
    for (int x = 0; x < inside.width; ++x) to[x] = from[columns[size_t(x)]];
  }
}

}  // namespace vireo
