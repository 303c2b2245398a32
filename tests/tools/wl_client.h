// What the Wayland test and benchmark clients share: the globals they bind
// (compositor, shared memory, xdg-shell, and whatever else a client asks
// for), a picture in shared memory, and a toplevel window. Header only: each
// client is a program of its own.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "xdg-shell-client-protocol.h"

namespace vireo::test {

struct WlGlobals {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  // Every other global, for a client that binds more (outputs).
  std::function<void(wl_registry*, uint32_t name, const char* interface, uint32_t version)> other;
};

inline const xdg_wm_base_listener kWmBasePong = {
    [](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }};

inline const wl_registry_listener kGlobalsListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
      auto* g = static_cast<WlGlobals*>(data);
      if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        g->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
      } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        g->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        g->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(g->wmBase, &kWmBasePong, nullptr);
      } else if (g->other) {
        g->other(registry, name, interface, version);
      }
    },
    [](void*, wl_registry*, uint32_t) {},
};

// Binds the globals, and waits one more round trip for the first events of
// what was bound; false when the compositor lacks wl_shm or xdg_wm_base.
inline bool bindGlobals(wl_display* display, WlGlobals& globals) {
  wl_registry_add_listener(wl_display_get_registry(display), &kGlobalsListener, &globals);
  wl_display_roundtrip(display);
  wl_display_roundtrip(display);
  return globals.compositor && globals.shm && globals.wmBase;
}

struct ShmPicture {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;  // w x h, 0x00RRGGBB, mapped for drawing
};

// A w x h XRGB picture in a memfd; the program ends when memory runs out.
inline ShmPicture makeShmPicture(wl_shm* shm, int w, int h) {
  const size_t stride = size_t(w) * 4, size = stride * size_t(h);
  const int fd = memfd_create("vireo-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) < 0) std::exit(1);
  void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) std::exit(1);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(size));
  ShmPicture picture{wl_shm_pool_create_buffer(pool, 0, w, h, int32_t(stride), WL_SHM_FORMAT_XRGB8888),
                     static_cast<uint32_t*>(pixels)};
  wl_shm_pool_destroy(pool);
  close(fd);
  return picture;
}

// A toplevel window for `surface`; `data` goes to both listeners.
inline xdg_toplevel* makeToplevel(const WlGlobals& globals, wl_surface* surface, const char* title,
                                  const xdg_surface_listener* surfaceListener,
                                  const xdg_toplevel_listener* toplevelListener, void* data) {
  xdg_surface* xdgSurface = xdg_wm_base_get_xdg_surface(globals.wmBase, surface);
  xdg_surface_add_listener(xdgSurface, surfaceListener, data);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdgSurface);
  xdg_toplevel_add_listener(toplevel, toplevelListener, data);
  xdg_toplevel_set_title(toplevel, title);
  return toplevel;
}

}  // namespace vireo::test
