#include "platform/wayland/frame_copier.h"

#include <algorithm>
#include <cstring>

namespace vireo {

std::shared_ptr<PixelBuffer> FrameCopier::copy(const uint8_t* frame, size_t frameStride, const CropPlan& plan,
                                               const std::optional<std::vector<DamageRect>>& changed) {
  lastCopied_ = 0;
  if (!pool_ || pool_->width() != plan.outWidth || pool_->height() != plan.outHeight) {
    pool_ = PixelBufferPool::create(plan.outWidth, plan.outHeight);
  }
  std::shared_ptr<PixelBuffer> buffer = pool_->reusePixelBuffer();
  if (!buffer) return nullptr;

  // What the copy lacks: this frame's changes, and those since the frame it
  // holds. Scaled copies are made whole (a changed source pixel may land on
  // several copied ones).
  std::optional<std::vector<DamageRect>> stale = changed;
  const bool scaled = plan.width != plan.outWidth || plan.height != plan.outHeight;
  const uint64_t last = log_->last();
  if (scaled || buffer->damageLog() != log_ || buffer->frameNumber() == 0) {
    stale.reset();
  } else if (stale && buffer->frameNumber() != last) {
    auto since = log_->changedBetween(buffer->frameNumber(), last);
    if (since) {
      stale->insert(stale->end(), since->begin(), since->end());
    } else {
      stale.reset();
    }
  }
  if (!stale) {
    copyCrop(frame, frameStride, plan, buffer->baseAddress(), buffer->bytesPerRow());
    lastCopied_ = int64_t(plan.outWidth) * plan.outHeight;
    return buffer;
  }
  mergeOverlapping(*stale);
  for (const DamageRect& r : *stale) {
    const int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.width, plan.width);
    const int y0 = std::max(r.y, 0), y1 = std::min(r.y + r.height, plan.height);
    if (x0 >= x1 || y0 >= y1) continue;
    for (int row = y0; row < y1; ++row) {
      std::memcpy(buffer->baseAddress() + size_t(row) * buffer->bytesPerRow() + size_t(x0) * 4,
                  frame + size_t(plan.y + row) * frameStride + size_t(plan.x + x0) * 4, size_t(x1 - x0) * 4);
    }
    lastCopied_ += int64_t(x1 - x0) * (y1 - y0);
  }
  return buffer;
}

}  // namespace vireo
