/*
 * Recycles frame buffers of one size: take hands out an idle buffer or allocates one, and the
 * shared pointer it returns has a deleter that gives the buffer back through recycle. The mutex
 * guards idle_ and allocated_, because the last reference may drop on a different thread from the
 * one taking buffers.
 */
#include "platform/pixel_buffer.h"

#include <cstdlib>
#include <new>

namespace vireo {

PixelBuffer::PixelBuffer(int width, int height, size_t bytesPerRow, uint8_t* base,
                         std::shared_ptr<void> owner)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), base_(base), owner_(std::move(owner)) {}

PixelBufferPool::PixelBufferPool(int width, int height)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0) {
  // Rounds the row up to a multiple of 64 bytes: width 100 needs 400 bytes and gets 448. The whole
  // allocation is then a multiple of the alignment too, as aligned_alloc asks.
  size_t row = static_cast<size_t>(width_) * 4;
  bytesPerRow_ = (row + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take(bool keepDamage) {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
      if (!keepDamage) buffer->setDamage(nullptr, 0);  // new contents, unrelated to the last use
    }
  }
  if (!buffer) {
    size_t bytes = bytesPerRow_ * static_cast<size_t>(height_);
    // Aligned rows let the colour converter use its vector paths.
    void* memory = std::aligned_alloc(kRowAlignment, bytes == 0 ? kRowAlignment : bytes);
    if (!memory) return nullptr;
    std::shared_ptr<void> owner(memory, [](void* p) { std::free(p); });
    buffer = std::make_unique<PixelBuffer>(width_, height_, bytesPerRow_, static_cast<uint8_t*>(memory),
                                           std::move(owner));
    std::lock_guard<std::mutex> guard(mutex_);
    ++allocated_;
  }
  // The last holder may be the encoder thread; the weak reference lets the
  // buffer outlive a pool that is already gone.
  std::weak_ptr<PixelBufferPool> weakPool = weak_from_this();
  PixelBuffer* raw = buffer.release();
  return std::shared_ptr<PixelBuffer>(raw, [weakPool](PixelBuffer* p) {
    std::unique_ptr<PixelBuffer> owned(p);
    // With the pool gone the lock yields null, and owned deletes the buffer when this deleter
    // ends.
    if (auto pool = weakPool.lock()) pool->recycle(std::move(owned));
  });
}

size_t PixelBufferPool::allocatedCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return allocated_;
}

void PixelBufferPool::recycle(std::unique_ptr<PixelBuffer> buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  // With eight already idle, the buffer leaves the count and is freed with the parameter.
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(buffer));
  } else {
    --allocated_;
  }
}

}  // namespace vireo
