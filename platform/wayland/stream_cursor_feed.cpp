#include "platform/wayland/stream_cursor_feed.h"

namespace vireo {

void StreamCursorFeed::beginStream(Point origin, double pixelsPerPoint) {
  std::lock_guard<std::mutex> guard(mutex_);
  origin_ = origin;
  scale_ = pixelsPerPoint > 0 ? pixelsPerPoint : 1.0;
  visible_ = false;
}

void StreamCursorFeed::update(const CursorMetadata& metadata) {
  CursorRef shape;
  if (metadata.bitmap) {
    const CursorBitmap& b = *metadata.bitmap;
    // The compositor draws the bitmap at the monitor's scale; the cursor
    // object is in points like the system's own.
    shape = makeCursor(b.width, b.height, Point{b.hotX / scale_, b.hotY / scale_}, b.argb);
    auto object = std::const_pointer_cast<CursorObject>(shape);
    object->size = Size{b.width / scale_, b.height / scale_};
  }
  std::lock_guard<std::mutex> guard(mutex_);
  visible_ = metadata.visible;
  if (!metadata.visible) return;
  position_ = Point{origin_.x + metadata.x / scale_, origin_.y + metadata.y / scale_};
  // The same bitmap sent again keeps its serial: it is the same cursor.
  if (shape && !(shape_ && shape_->pixelsWide == shape->pixelsWide && shape_->pixelsHigh == shape->pixelsHigh &&
                 shape_->hotspot == shape->hotspot && shape_->pixels == shape->pixels)) {
    shape_ = std::move(shape);
  }
}

void StreamCursorFeed::endStream() {
  std::lock_guard<std::mutex> guard(mutex_);
  visible_ = false;
  shape_.reset();
}

StreamCursorFeed::Snapshot StreamCursorFeed::snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Snapshot{position_, visible_ ? shape_ : nullptr};
}

}  // namespace vireo
