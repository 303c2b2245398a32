/*
 * Turns the raw bytes of a cursor metadata region into a position and, when one is there, an ARGB
 * bitmap. Parsing goes from cursor header to bitmap header to pixels, and bounds are checked
 * before each read. Once the position is known, a bitmap that does not fit only costs the bitmap:
 * the position is still returned. Both headers are copied out with memcpy, so the region needs no
 * particular alignment.
 */
#include "platform/wayland/cursor_metadata.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>

namespace vireo {
namespace {

// Byte positions of alpha, red, green and blue in one pixel of each format.
struct Layout {
  int a, r, g, b;
};

std::optional<Layout> layoutOf(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      return Layout{3, 0, 1, 2};
    case SPA_VIDEO_FORMAT_BGRA:
      return Layout{3, 2, 1, 0};
    case SPA_VIDEO_FORMAT_ARGB:
      return Layout{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_ABGR:
      return Layout{0, 3, 2, 1};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<CursorMetadata> parseCursorMetadata(const void* data, size_t size) {
  if (!data || size < sizeof(spa_meta_cursor)) return std::nullopt;
  spa_meta_cursor cursor;
  std::memcpy(&cursor, data, sizeof cursor);
  CursorMetadata meta;
  // An id of 0 or a negative position: the pointer is not on this output.
  meta.visible = cursor.id != 0 && cursor.position.x >= 0 && cursor.position.y >= 0;
  if (!meta.visible) return meta;
  meta.x = cursor.position.x;
  meta.y = cursor.position.y;
  if (cursor.bitmap_offset == 0) return meta;  // position only
  // The subtraction is unsigned and wraps when the region is smaller than a bitmap header; the
  // last test catches that case.
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor) || size - sizeof(spa_meta_bitmap) < cursor.bitmap_offset ||
      size < sizeof(spa_meta_bitmap)) {
    return meta;
  }
  spa_meta_bitmap bitmap;
  std::memcpy(&bitmap, static_cast<const uint8_t*>(data) + cursor.bitmap_offset, sizeof bitmap);
  const auto layout = layoutOf(bitmap.format);
  const uint64_t w = bitmap.size.width, h = bitmap.size.height;
  // A 0 x 0 bitmap: the compositor has not loaded the image yet.
  if (!layout || w == 0 || h == 0 || w > 1024 || h > 1024) return meta;
  // Without a positive stride the rows count as tightly packed: 24 pixels take 96 bytes.
  const uint64_t stride = bitmap.stride > 0 ? uint64_t(bitmap.stride) : w * 4;
  if (stride < w * 4 || bitmap.offset < sizeof(spa_meta_bitmap)) return meta;
  const uint64_t start = uint64_t(cursor.bitmap_offset) + bitmap.offset;
  // The last row needs only its pixels, not a full stride: 24 x 24 at stride 128 ends 128 * 23 +
  // 96 = 3040 bytes after start.
  if (start + stride * (h - 1) + w * 4 > size) return meta;

  CursorBitmap out;
  out.width = int(w);
  out.height = int(h);
  out.hotX = cursor.hotspot.x;
  out.hotY = cursor.hotspot.y;
  out.argb.resize(w * h);
  const auto* base = static_cast<const uint8_t*>(data) + start;
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* row = base + y * stride;
    for (uint64_t x = 0; x < w; ++x) {
      const uint8_t* p = row + x * 4;
      // Built by shifts from single bytes, so the result does not depend on the host's byte order.
      out.argb[y * w + x] = uint32_t(p[layout->a]) << 24 | uint32_t(p[layout->r]) << 16 | uint32_t(p[layout->g]) << 8 |
                            uint32_t(p[layout->b]);
    }
  }
  meta.bitmap = std::move(out);
  return meta;
}

}  // namespace vireo
