/*
 * Walks the window tree with XQueryTree, down from a window to its client or up to the root's
 * child. Nothing is kept between calls, so an answer can be outdated as soon as it is returned; a
 * failed query gives 0 or an empty list.
 */
#include "platform/x11/x11_windows.h"

#include "platform/x11/x11_connection.h"

namespace vireo::x11 {

Window findClient(Display* dpy, Window window, Atom wmState, int depth) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for zero bytes of the value: the returned type alone tells whether the property exists.
  if (XGetWindowProperty(dpy, window, wmState, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success) {
    XPtr<unsigned char> guard(data);
    if (type != None) return window;
  }
  if (depth >= 3) return 0;  // frames nest the client a level or two deep
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, window, &root, &parent, &children, &n)) return 0;
  XPtr<Window> guard(children);
  // Children are listed bottom to top, so the search starts with the topmost and goes through its
  // subtree before the next.
  for (unsigned int i = n; i-- > 0;) {
    if (Window client = findClient(dpy, children[i], wmState, depth + 1)) return client;
  }
  return 0;
}

Window contentWindow(Display* dpy, Window window) {
  const Window client = findClient(dpy, window, XInternAtom(dpy, "WM_STATE", False));
  return client ? client : window;
}

Window topLevelOf(Display* dpy, Window window) {
  for (int depth = 0; depth < 16; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, window, &root, &parent, &children, &n)) return 0;
    XPtr<Window> guard(children);
    // The parent is 0 when `window` is the root itself, which is then returned.
    if (parent == root || parent == 0) return window;
    window = parent;
  }
  return window;
}

std::vector<Window> topLevelWindows(Display* dpy) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return {};
  XPtr<Window> guard(children);
  return std::vector<Window>(children, children + n);  // bottom to top
}

}  // namespace vireo::x11
