// The top-level windows of an X screen and the client window a window
// manager framed inside each. Any thread, on the caller's connection.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace vireo::x11 {

// The window inside `window` (or `window` itself) that carries WM_STATE:
// the client a window manager framed. 0 when none does.
Window findClient(Display* dpy, Window window, Atom wmState, int depth = 0);

// The window whose content a recording of `window` shows: the client a
// window manager framed (for a frame or the client itself), else `window`.
Window contentWindow(Display* dpy, Window window);

// The child of the root that holds `window` (`window` itself for a
// top-level one); 0 when it is gone.
Window topLevelOf(Display* dpy, Window window);

// The root's children, bottom to top.
std::vector<Window> topLevelWindows(Display* dpy);

}  // namespace vireo::x11
