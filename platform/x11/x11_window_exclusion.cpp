/*
 * Rebuilds the parts of a grabbed frame that excluded windows cover, composing them on the server
 * and copying back only those pixels. Changes merely mark the stack or the wallpaper as stale:
 * prepare() rereads a stale stack before the grab, repaint() a stale wallpaper once it has
 * something to cover. The two steps share tree_ and excludedRegion_, so repaint() relies on the
 * stack that prepare() read. An empty excludedRegion_ switches off both the repainting and the
 * damage reports on single windows.
 */
#include "platform/x11/x11_window_exclusion.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <cstring>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_windows.h"

namespace vireo::x11 {

WindowExclusion::WindowExclusion(Display* dpy, PixelRect area)
    : dpy_(dpy),
      root_(DefaultRootWindow(dpy)),
      area_(area),
      wmState_(XInternAtom(dpy, "WM_STATE", False)),
      rootPixmapAtom_(XInternAtom(dpy, "_XROOTPMAP_ID", False)) {}

void WindowExclusion::setExcluded(std::set<uint32_t> ids) {
  active_ = std::move(ids);
  treeDirty_ = true;
}

bool WindowExclusion::windowDamaged(Damage damage, Drawable window) {
  // Emptying the damage re-arms it: with XDamageReportNonEmpty the server reports again only after
  // the region has been emptied.
  XDamageSubtract(dpy_, damage, None, None);
  bool changed = false;
  for (const TopLevel& t : tree_) {
    if (t.id != window) continue;
    // Compares whole window rectangles, not the damaged part, so a change elsewhere in an
    // overlapping window also counts.
    for (const PixelRect& r : excludedRegion_) changed = changed || !intersection(r, t.rect).empty();
  }
  return changed;
}

bool WindowExclusion::rootPropertyChanged(Atom property) {
  if (property != rootPixmapAtom_) return false;
  // Marked even while nothing excluded shows, so that a later repaint does not use the old
  // wallpaper.
  wallpaperDirty_ = true;
  return !excludedRegion_.empty();
}

void WindowExclusion::prepare() {
  if (treeDirty_) refreshTree();
}

void WindowExclusion::refreshTree() {
  Display* dpy = dpy_;
  treeDirty_ = false;
  if (active_.empty()) {
    // Nothing excluded: the stacking order does not matter.
    tree_.clear();
    excludedRegion_.clear();
    updateWindowDamage();
    return;
  }
  std::vector<TopLevel> tree;
  std::map<Window, Window> clients;
  for (Window w : topLevelWindows(dpy)) {
    XWindowAttributes attributes;
    // A window can vanish between the listing and this query; it is then left out.
    if (!XGetWindowAttributes(dpy, w, &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) continue;
    TopLevel t;
    t.id = w;
    // The client search takes several round trips per window, so the last refresh's answer is
    // reused, 0 included. A window skipped in one refresh drops out of the map and is searched
    // again when it returns.
    auto known = clients_.find(w);
    t.client = known != clients_.end() ? known->second : findClient(dpy, w, wmState_);
    clients[w] = t.client;
    const int border = attributes.border_width;
    // Width and height come without the border, while x and y are its outer corner: 800 wide with
    // a border of 2 gives 804. The named pixmap includes the border too, so repaint() can copy
    // from its origin.
    t.rect = {attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border};
    t.visual = attributes.visual;
    t.excluded = active_.count(uint32_t(w)) > 0 || (t.client && active_.count(uint32_t(t.client)) > 0);
    tree.push_back(t);
  }
  tree_.swap(tree);
  clients_.swap(clients);
  std::vector<StackedWindow> stack;
  for (const TopLevel& t : tree_) stack.push_back({t.rect, t.excluded});
  // repaint() copies these rectangles without a bounds check, so they must lie inside area_.
  excludedRegion_ = excludedRegion(stack, area_);
  updateWindowDamage();
}

void WindowExclusion::updateWindowDamage() {
  // Damage on the windows that can show through an excluded one; none
  // while nothing is excluded.
  Display* dpy = dpy_;
  // Damage objects still needed move to `kept`; what is left in windowDamage_ afterwards belongs
  // to windows no longer watched. With an empty region that is all of them.
  std::map<Window, Damage> kept;
  if (!excludedRegion_.empty()) {
    for (const TopLevel& t : tree_) {
      if (t.excluded) continue;
      auto it = windowDamage_.find(t.id);
      if (it != windowDamage_.end()) {
        kept.insert(*it);
        windowDamage_.erase(it);
      } else {
        kept[t.id] = XDamageCreate(dpy, t.id, XDamageReportNonEmpty);
      }
    }
  }
  // Damage of a destroyed window went with it; destroying it again only
  // raises an error that is ignored.
  for (const auto& [window, damage] : windowDamage_) XDamageDestroy(dpy, damage);
  windowDamage_.swap(kept);
}

void WindowExclusion::refreshWallpaper() {
  Display* dpy = dpy_;
  // Cleared before the attempt: if it fails, black is used until the property changes again,
  // rather than retrying on each frame.
  wallpaperDirty_ = false;
  // Only the picture is freed; the pixmap belongs to whoever published it.
  if (wallpaperPicture_) XRenderFreePicture(dpy, wallpaperPicture_);
  wallpaperPicture_ = None;
  wallpaper_ = None;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, root_, rootPixmapAtom_, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after,
                         &data) != Success) {
    return;
  }
  XPtr<unsigned char> guard(data);
  if (type != XA_PIXMAP || format != 32 || count != 1) return;
  // Xlib hands out format 32 items as longs, even where a long has 64 bits.
  const Pixmap pixmap = *reinterpret_cast<unsigned long*>(data);
  Window ignoredRoot = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  // The property can name a pixmap that no longer exists, which would raise an X error here.
  ErrorTrap trap(dpy);
  if (!XGetGeometry(dpy, pixmap, &ignoredRoot, &x, &y, &w, &h, &border, &depth) || trap.failed()) return;
  XRenderPictFormat* format32 = depth == 32   ? XRenderFindStandardFormat(dpy, PictStandardARGB32)
                                : depth == 24 ? XRenderFindStandardFormat(dpy, PictStandardRGB24)
                                              : nullptr;
  if (!format32) return;
  XRenderPictureAttributes repeat{};
  repeat.repeat = RepeatNormal;  // a tile smaller than the screen repeats, as on the root
  wallpaper_ = pixmap;
  wallpaperPicture_ = XRenderCreatePicture(dpy, pixmap, format32, CPRepeat, &repeat);
  // XRenderCreatePicture returns an id even when the server refuses the request, so only the trap
  // tells.
  if (trap.failed()) wallpaperPicture_ = None;
}

void WindowExclusion::repaint(PixelBuffer& frame) {
  if (excludedRegion_.empty()) return;
  Display* dpy = dpy_;
  const PixelRect box = boundingBox(excludedRegion_);
  if (!scratch_) {
    scratch_ = XCreatePixmap(dpy, root_, area_.width, area_.height, DefaultDepth(dpy, DefaultScreen(dpy)));
    scratchPicture_ = XRenderCreatePicture(
        dpy, scratch_, XRenderFindVisualFormat(dpy, DefaultVisual(dpy, DefaultScreen(dpy))), 0, nullptr);
    scratchSegment_ = createSegment(dpy, area_.width, area_.height);
  }
  if (!scratchSegment_) return;
  if (wallpaperDirty_) refreshWallpaper();

  // Composed server-side, bottom to top, only inside the excluded region;
  // the result comes back in one transfer of the region's bounding box.
  std::vector<XRectangle> clip;
  for (const PixelRect& r : excludedRegion_) {
    // From root to scratch coordinates: with the area at x 1920, a rectangle at 2000 starts at 80.
    clip.push_back({short(r.x - area_.x), short(r.y - area_.y), (unsigned short)r.width, (unsigned short)r.height});
  }
  XRenderSetPictureClipRectangles(dpy, scratchPicture_, 0, 0, clip.data(), int(clip.size()));
  if (wallpaperPicture_) {
    // The source offset keeps the wallpaper aligned with the root's origin when the area starts
    // elsewhere.
    XRenderComposite(dpy, PictOpSrc, wallpaperPicture_, None, scratchPicture_, area_.x, area_.y, 0, 0, 0, 0,
                     area_.width, area_.height);
  } else {
    // A plain root colour cannot be read back: black stands in for it.
    XRenderColor black{0, 0, 0, 0xffff};
    XRenderFillRectangle(dpy, PictOpSrc, scratchPicture_, &black, 0, 0, area_.width, area_.height);
  }
  for (const TopLevel& t : tree_) {
    if (t.excluded) continue;
    bool shows = false;
    for (const PixelRect& r : excludedRegion_) shows = shows || !intersection(r, t.rect).empty();
    if (!shows) continue;
    XRenderPictFormat* format = XRenderFindVisualFormat(dpy, t.visual);
    if (!format) continue;
    // Named afresh on each repaint, since a window gets a new pixmap when it is resized. The name
    // is a reference of its own and has to be freed.
    const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, t.id);
    const Picture picture = XRenderCreatePicture(dpy, pixmap, format, 0, nullptr);
    // PictOpSrc overwrites, so the order of tree_ decides what ends up on top. A window at x 1900
    // in an area at 1920 lands at -20 and loses its first 20 columns.
    XRenderComposite(dpy, PictOpSrc, picture, None, scratchPicture_, 0, 0, 0, 0, t.rect.x - area_.x,
                     t.rect.y - area_.y, t.rect.width, t.rect.height);
    XRenderFreePicture(dpy, picture);
    XFreePixmap(dpy, pixmap);
  }
  // An image header of the box's size over the scratch segment.
  ShmSegment& s = *scratchSegment_;
  XImage* image = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), DefaultDepth(dpy, DefaultScreen(dpy)),
                                  ZPixmap, s.info.shmaddr, &s.info, box.width, box.height);
  if (!image) return;
  // The server handles requests in order and this one waits for its reply, so the composition
  // above is finished when it returns.
  const bool ok = XShmGetImage(dpy, scratch_, image, box.x - area_.x, box.y - area_.y, AllPlanes);
  const size_t stride = size_t(image->bytes_per_line);
  image->data = nullptr;
  image->obdata = nullptr;
  // Frees the header only; the pixels stay in the segment, which the next repaint uses again.
  XFree(image);
  if (!ok) return;
  const auto* src = reinterpret_cast<const uint8_t*>(s.info.shmaddr);
  for (const PixelRect& r : excludedRegion_) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      // The frame counts from the area, the source from the box. With the area at x 1920, the box
      // at 2000 and a rectangle at 2100, column 180 of the frame comes from column 100 of the
      // source.
      std::memcpy(frame.baseAddress() + size_t(y - area_.y) * frame.bytesPerRow() + size_t(r.x - area_.x) * 4,
                  src + size_t(y - box.y) * stride + size_t(r.x - box.x) * 4, size_t(r.width) * 4);
    }
  }
}

}  // namespace vireo::x11
