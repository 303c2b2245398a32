// Leaving windows out of X11 frames. Composite's automatic redirection
// keeps every top-level window's contents in a pixmap; where an excluded
// window is visible in the grabbed area, the frame is repainted from what
// lies beneath it: the lower windows' pixmaps in stacking order, over the
// wallpaper published in _XROOTPMAP_ID (black where none is). It costs work
// only where an excluded window shows.
//
// Lives on the capture thread and uses the capture's connection; it makes no
// X call when destroyed, so it may go with a broken connection.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/x11/x11_capture_logic.h"
#include "platform/x11/x11_shm_pool.h"

namespace vireo::x11 {

class WindowExclusion {
 public:
  // `area` is the grabbed area in root coordinates.
  WindowExclusion(Display* dpy, PixelRect area);

  // The windows to leave out (top-level or client window numbers), from the
  // next frame on.
  void setExcluded(std::set<uint32_t> ids);
  // The window stack changed (a window mapped, moved, went away ...).
  void stackChanged() { treeDirty_ = true; }
  // A window's damage was reported; true when what the frame shows in place
  // of an excluded window may have changed although the screen did not.
  bool windowDamaged(Damage damage, Drawable window);
  // A root property changed; true when that was the wallpaper and it shows.
  bool rootPropertyChanged(Atom property);

  // Before a grab: reads the stack again when it changed.
  void prepare();
  // After a grab: paints over the excluded windows in `frame` (the grabbed area).
  void repaint(PixelBuffer& frame);

 private:
  struct TopLevel {
    Window id = 0;
    Window client = 0;
    PixelRect rect;
    Visual* visual = nullptr;
    bool excluded = false;
  };

  void refreshTree();
  void updateWindowDamage();
  void refreshWallpaper();

  Display* dpy_;
  Window root_;
  PixelRect area_;  // root coordinates
  Atom wmState_;
  Atom rootPixmapAtom_;
  std::set<uint32_t> active_;
  bool treeDirty_ = true;
  bool wallpaperDirty_ = true;
  std::vector<TopLevel> tree_;
  std::map<Window, Window> clients_;  // top-level → client (0: none)
  std::map<Window, Damage> windowDamage_;
  std::vector<PixelRect> excludedRegion_;  // root coordinates
  Pixmap wallpaper_ = None;
  Picture wallpaperPicture_ = None;
  Pixmap scratch_ = None;
  Picture scratchPicture_ = None;
  std::unique_ptr<ShmSegment> scratchSegment_;
};

}  // namespace vireo::x11
