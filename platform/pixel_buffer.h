// Frames of 32-bit BGRA pixels (bytes blue, green, red, alpha) in rows of
// `bytesPerRow` bytes, and a pool that recycles them. Frames are handed from
// source to encoder by shared reference, never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/frame_damage.h"

namespace vireo {

class PixelBuffer {
 public:
  // Wraps memory owned by `owner` (kept alive as long as the buffer).
  PixelBuffer(int width, int height, size_t bytesPerRow, uint8_t* base,
              std::shared_ptr<void> owner);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  // Nullptr for a buffer without memory.
  uint8_t* baseAddress() const { return base_; }

  // Where this frame changed since the earlier frames of its source: the
  // source's log and this frame's number in it. Set by the source before it
  // hands the frame on; a frame without it counts as changed everywhere.
  void setDamage(std::shared_ptr<const FrameDamageLog> log, uint64_t frame) {
    damageLog_ = std::move(log);
    frameNumber_ = frame;
  }
  const std::shared_ptr<const FrameDamageLog>& damageLog() const { return damageLog_; }
  uint64_t frameNumber() const { return frameNumber_; }

 private:
  int width_;
  int height_;
  size_t bytesPerRow_;
  uint8_t* base_;
  std::shared_ptr<void> owner_;
  std::shared_ptr<const FrameDamageLog> damageLog_;
  uint64_t frameNumber_ = 0;
};

// Hands out buffers of one size. A buffer released by its last holder (on any
// thread) goes back to the pool; up to `kMaxIdle` idle buffers are kept.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static constexpr size_t kRowAlignment = 64;
  static constexpr size_t kMaxIdle = 8;

  static std::shared_ptr<PixelBufferPool> create(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }

  // A buffer with undefined contents, or nullptr when memory runs out.
  std::shared_ptr<PixelBuffer> createPixelBuffer() { return take(false); }
  // The same, except that a recycled buffer keeps the damage log and frame
  // number its last holder set: it still holds that frame's pixels, for a
  // holder who writes only the frames it records there.
  std::shared_ptr<PixelBuffer> reusePixelBuffer() { return take(true); }
  // Buffers allocated so far (idle and in use), for memory accounting.
  size_t allocatedCount() const;

 private:
  PixelBufferPool(int width, int height);
  std::shared_ptr<PixelBuffer> take(bool keepDamage);
  void recycle(std::unique_ptr<PixelBuffer> buffer);

  int width_;
  int height_;
  size_t bytesPerRow_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> idle_;
  size_t allocated_ = 0;
};

}  // namespace vireo
