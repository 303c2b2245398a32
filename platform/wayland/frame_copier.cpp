/*
 * Makes a pooled copy of the recorded area with as little copying as it can. A reused buffer still
 * holds an older frame, so this frame's changes are joined with those the log names since that
 * older one; where they are not known, the whole area is copied. The log is only read here: the
 * caller must record each frame it hands on, or later copies miss changes.
 */
#include "platform/wayland/frame_copier.h"

#include <cstring>

namespace vireo {

std::shared_ptr<PixelBuffer> FrameCopier::copy(const uint8_t* frame, size_t frameStride, const CropPlan& plan,
                                               const std::optional<std::vector<DamageRect>>& changed) {
  lastCopied_ = 0;
  // A pool serves one output size, so a changed plan needs a new one.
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
  // A buffer with no frame number, or one tied to another log, holds nothing this log can bring up
  // to date.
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
  for (const DamageRect& stalePart : *stale) {
    // Clipped to the area, since memcpy would otherwise write outside the buffer.
    const DamageRect r = intersection(stalePart, {0, 0, plan.width, plan.height});
    for (int row = r.y; row < r.y + r.height; ++row) {
      std::memcpy(buffer->baseAddress() + size_t(row) * buffer->bytesPerRow() + size_t(r.x) * 4,
                  frame + size_t(plan.y + row) * frameStride + size_t(plan.x + r.x) * 4, size_t(r.width) * 4);
    }
    lastCopied_ += int64_t(r.width) * r.height;
  }
  return buffer;
}

}  // namespace vireo
