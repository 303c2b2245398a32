// Cursor objects and where they come from: the cursor the system shows now
// and the table of standard cursors. Called on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/geometry.h"

namespace vireo {

// One cursor as the system gives it. Two objects with the same serial are the
// same cursor object; a serial never names two different cursors.
struct CursorObject {
  uint64_t serial = 0;
  Point hotspot;  // points from the image's top-left corner
  Size size;      // image size in points
  // The one stored bitmap: premultiplied ARGB (alpha in the high byte), rows
  // from the top, pixelsWide × pixelsHigh values.
  int pixelsWide = 0;
  int pixelsHigh = 0;
  std::vector<uint32_t> pixels;
};

using CursorRef = std::shared_ptr<const CursorObject>;

struct StandardCursor {
  std::string id;  // "arrow", "iBeam", ...
  CursorRef cursor;
};

// A serial for a cursor the program makes itself (the standard table, a
// synthetic cursor); it never equals a serial that the X server hands out.
uint64_t newCursorSerial();

// A cursor object of w × h pixels at one pixel per point, with a new serial.
CursorRef makeCursor(int w, int h, Point hotspot, std::vector<uint32_t> pixels);

class CursorService {
 public:
  virtual ~CursorService() = default;
  // The cursor shown now, or nullptr when the system reports none. Repeated
  // calls return the same serial while the cursor does not change.
  virtual CursorRef currentCursor() = 0;
  // The standard cursors in table order; rows the system lacks are left out.
  // Built afresh on each call.
  virtual std::vector<StandardCursor> standardCursors() = 0;
};

}  // namespace vireo
