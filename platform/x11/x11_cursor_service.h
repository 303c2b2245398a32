// Cursors on X11: the displayed cursor from XFixes (its serial is the object
// identity) and the standard table from the cursor theme through libXcursor.
#pragma once

#include "platform/cursor_service.h"

namespace vireo {

class X11CursorService : public CursorService {
 public:
  CursorRef currentCursor() override;
  std::vector<StandardCursor> standardCursors() override;

 private:
  bool ready_ = false;      // the extension was looked up
  bool available_ = false;  // XFixes answers cursor requests
  int eventBase_ = 0;
  bool stale_ = true;  // the displayed cursor may have changed since current_
  double lastRead_ = -1e9;  // host seconds of the last read of the connection
  CursorRef current_;
};

}  // namespace vireo
