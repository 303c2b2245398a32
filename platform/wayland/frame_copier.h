// Copies of the recorded area for frames that cannot be read in place (a
// producer with too few buffers to lend one, or memory the stream does not
// let us keep). A copy that comes back from the encoder still holds the
// frame it was made for, so it is brought up to date by copying only what
// changed since that frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/frame_damage.h"
#include "platform/pixel_buffer.h"
#include "platform/wayland/frame_crop.h"

namespace vireo {

class FrameCopier {
 public:
  // `log` is the stream's: the caller records each frame it hands on there.
  explicit FrameCopier(std::shared_ptr<const FrameDamageLog> log) : log_(std::move(log)) {}

  // A copy of the plan's area of `frame`, which differs from the log's last
  // frame by `changed` (the area's coordinates; nothing: anywhere). Nullptr
  // when memory runs out.
  std::shared_ptr<PixelBuffer> copy(const uint8_t* frame, size_t frameStride, const CropPlan& plan,
                                    const std::optional<std::vector<DamageRect>>& changed);
  // Pixels copied by the last copy, for tests and benchmarks.
  int64_t lastCopiedPixels() const { return lastCopied_; }

 private:
  std::shared_ptr<const FrameDamageLog> log_;
  std::shared_ptr<PixelBufferPool> pool_;
  int64_t lastCopied_ = 0;
};

}  // namespace vireo
