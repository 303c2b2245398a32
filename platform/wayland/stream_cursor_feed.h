// The pointer as the running screen-cast stream last showed it. Wayland has
// no global pointer query: the stream's cursor metadata is the only source,
// so the capture stream writes here and the pointer and cursor services read.
//
// Threads: written on PipeWire's thread, read from any thread; every call
// takes a short lock and never waits on anything else.
#pragma once

#include <mutex>
#include <optional>

#include "common/geometry.h"
#include "platform/cursor_service.h"
#include "platform/wayland/cursor_metadata.h"

namespace vireo {

class StreamCursorFeed {
 public:
  struct Snapshot {
    std::optional<Point> position;  // global display space (points, y down); absent until seen
    CursorRef cursor;               // nullptr while the pointer is off the stream's monitor
  };

  // A stream starts on a monitor whose top-left is `origin` (global points)
  // and whose stream pixels are `pixelsPerPoint` to a point.
  void beginStream(Point origin, double pixelsPerPoint);
  void update(const CursorMetadata& metadata);
  // The stream ended: the shape is unknown until the next one.
  void endStream();
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Point origin_;
  double scale_ = 1.0;
  std::optional<Point> position_;
  bool visible_ = false;
  CursorRef shape_;
};

}  // namespace vireo
