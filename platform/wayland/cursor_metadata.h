// Reading the cursor a screen-cast stream sends beside its frames (PipeWire's
// cursor metadata): where the hot spot is on the stream and, when the shape
// changed, its bitmap. Pure functions over the metadata's bytes, so that
// damaged metadata is tested without a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vireo {

struct CursorBitmap {
  int width = 0;
  int height = 0;
  int hotX = 0;  // stream pixels from the bitmap's top-left corner
  int hotY = 0;
  // Premultiplied ARGB (alpha in the high byte), rows from the top.
  std::vector<uint32_t> argb;
};

struct CursorMetadata {
  // False: no cursor on this stream's output (elsewhere, or hidden).
  bool visible = false;
  int x = 0;  // the hot spot, stream pixels
  int y = 0;
  // Present only when the shape changed; a position-only update keeps the last one.
  std::optional<CursorBitmap> bitmap;
};

// The cursor in the metadata region `data` of `size` bytes (a spa_meta_cursor
// followed by its bitmap), or nothing when the region is too small to hold
// one. A bitmap whose offsets, stride or format do not fit the region is left
// out (the position still counts).
std::optional<CursorMetadata> parseCursorMetadata(const void* data, size_t size);

}  // namespace vireo
