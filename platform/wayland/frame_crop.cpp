/*
 * Works out which pixels of a frame make up the recorded area, then copies or compares them.
 * planCrop settles the source rectangle and output size, and the other functions read the frame
 * through that plan, so a copy must be compared using the plan it was made with. Comparison needs
 * an unscaled plan, where rows and columns of frame and copy match one to one.
 */
#include "platform/wayland/frame_crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vireo {

CropPlan planCrop(int frameWidth, int frameHeight, double scale, const Rect& area, int outWidth, int outHeight) {
  CropPlan plan;
  // The edges are rounded, not the width, so areas that touch share an edge without gap or
  // overlap. At scale 1.5, x 1 and width 3 give edges 2 and 6: 4 pixels, where rounding the width
  // alone would give 5.
  const int x0 = std::clamp(int(std::lround(area.x * scale)), 0, frameWidth);
  const int y0 = std::clamp(int(std::lround(area.y * scale)), 0, frameHeight);
  const int x1 = std::clamp(int(std::lround((area.x + area.width) * scale)), 0, frameWidth);
  const int y1 = std::clamp(int(std::lround((area.y + area.height) * scale)), 0, frameHeight);
  plan.x = x0;
  plan.y = y0;
  plan.width = x1 - x0;
  plan.height = y1 - y0;
  plan.outWidth = outWidth > 0 ? outWidth : plan.width;
  plan.outHeight = outHeight > 0 ? outHeight : plan.height;
  // A size that differs only by rounding is no scaling: one pixel row or
  // column more of the frame, or one less, is taken instead.
  if (std::abs(plan.outWidth - plan.width) <= 1 && plan.x + plan.outWidth <= frameWidth) plan.width = plan.outWidth;
  if (std::abs(plan.outHeight - plan.height) <= 1 && plan.y + plan.outHeight <= frameHeight) {
    plan.height = plan.outHeight;
  }
  return plan;
}

void copyCrop(const uint8_t* frame, size_t frameStride, const CropPlan& plan, uint8_t* out, size_t outStride) {
  if (plan.empty()) return;
  if (plan.width == plan.outWidth && plan.height == plan.outHeight) {
    for (int row = 0; row < plan.height; ++row) {
      std::memcpy(out + size_t(row) * outStride, frame + size_t(plan.y + row) * frameStride + size_t(plan.x) * 4,
                  size_t(plan.width) * 4);
    }
    return;
  }
  for (int row = 0; row < plan.outHeight; ++row) {
    // Multiplying before dividing, in 64 bits, keeps the fraction without overflow. From 1080 rows
    // to 720, row 100 reads source row 150 and the last, 719, reads 1078, still inside the source.
    const int sy = plan.y + int(int64_t(row) * plan.height / plan.outHeight);
    const auto* src = reinterpret_cast<const uint32_t*>(frame + size_t(sy) * frameStride) + plan.x;
    auto* dst = reinterpret_cast<uint32_t*>(out + size_t(row) * outStride);
    for (int col = 0; col < plan.outWidth; ++col) dst[col] = src[int64_t(col) * plan.width / plan.outWidth];
  }
}

bool sameCrop(const uint8_t* frame, size_t frameStride, const CropPlan& plan, const uint8_t* previous,
              size_t previousStride) {
  if (plan.width != plan.outWidth || plan.height != plan.outHeight) return false;
  for (int row = 0; row < plan.height; ++row) {
    if (std::memcmp(previous + size_t(row) * previousStride,
                    frame + size_t(plan.y + row) * frameStride + size_t(plan.x) * 4, size_t(plan.width) * 4) != 0) {
      return false;
    }
  }
  return true;
}

std::vector<DamageRect> changedParts(const uint8_t* frame, size_t frameStride, const CropPlan& plan,
                                     const uint8_t* previous, size_t previousStride,
                                     const std::optional<std::vector<DamageRect>>& candidates) {
  std::vector<DamageRect> whole{{0, 0, plan.width, plan.height}};
  std::vector<DamageRect> changed;
  for (const DamageRect& c : candidates ? *candidates : whole) {
    // Candidates may reach past the area; they are clipped so that memcmp stays inside both
    // images, and dropped if nothing is left.
    const int x0 = std::max(c.x, 0), x1 = std::min(c.x + c.width, plan.width);
    const int y0 = std::max(c.y, 0), y1 = std::min(c.y + c.height, plan.height);
    if (x0 >= x1 || y0 >= y1) continue;
    auto rowDiffers = [&](int row) {
      return std::memcmp(previous + size_t(row) * previousStride + size_t(x0) * 4,
                         frame + size_t(plan.y + row) * frameStride + size_t(plan.x + x0) * 4,
                         size_t(x1 - x0) * 4) != 0;
    };
    int top = y0;
    while (top < y1 && !rowDiffers(top)) ++top;
    if (top == y1) continue;
    // Row top is known to differ, so this search stops there at the latest and the part has at
    // least one row. If rows 12 and 15 of a candidate covering 10 to 19 differ, the part is y 12,
    // height 4; the columns are not narrowed.
    int bottom = y1 - 1;
    while (bottom > top && !rowDiffers(bottom)) --bottom;
    changed.push_back({x0, top, x1 - x0, bottom + 1 - top});
  }
  return changed;
}

}  // namespace vireo
