// For bench/wayland_desktop_bench.sh: the Wayland twin of scroll_client, so
// that both capture paths record the same picture. A 960 x 540 window (where
// the compositor puts it) scrolls the same text-like page up by 4 pixels on
// every frame callback, for SECONDS seconds, then prints how many frames it
// painted.
//   wl_scroll_client SECONDS
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/scroll_page.h"
#include "xdg-shell-client-protocol.h"

namespace {

using namespace vireo::bench;
constexpr int kWidth = kPageWidth, kHeight = kPageHeight, kStep = kPageStep;

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Slot {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  bool busy = false;
};

struct App {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_surface* surface = nullptr;
  Slot slots[2];
  std::vector<uint32_t> page = std::vector<uint32_t>(size_t(kWidth) * kHeight, kPagePaper);
  int scrolled = 0;
  int painted = 0;
  bool configured = false;
  double start = 0;
  double seconds = 20;
  bool done = false;
};

// The page moves up one step and the next strip comes in at the bottom.
void scroll(App& app) {
  std::memmove(app.page.data(), app.page.data() + size_t(kStep) * kWidth,
               sizeof(uint32_t) * size_t(kWidth) * (kHeight - kStep));
  uint32_t* strip = app.page.data() + size_t(kHeight - kStep) * kWidth;
  std::fill(strip, strip + size_t(kStep) * kWidth, kPagePaper);
  forEachWordInStrip(app.scrolled, [&](int x, int width) {
    for (int y = 0; y < kStep; ++y) {
      uint32_t* row = strip + size_t(y) * kWidth;
      std::fill(row + x, row + std::min(x + width, kWidth), kPageInk);
    }
  });
  app.scrolled += kStep;
}

void paint(App& app);

const wl_callback_listener kFrameListener = {[](void* data, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  paint(*static_cast<App*>(data));
}};

void paint(App& app) {
  if (now() - app.start >= app.seconds) {
    app.done = true;
    return;
  }
  Slot* slot = app.slots[0].busy ? &app.slots[1] : &app.slots[0];
  if (slot->busy) {  // both with the compositor: wait a frame
    wl_callback_add_listener(wl_surface_frame(app.surface), &kFrameListener, &app);
    wl_surface_commit(app.surface);
    return;
  }
  scroll(app);
  std::memcpy(slot->pixels, app.page.data(), sizeof(uint32_t) * app.page.size());
  slot->busy = true;
  wl_surface_attach(app.surface, slot->buffer, 0, 0);
  wl_surface_damage(app.surface, 0, 0, kWidth, kHeight);
  wl_callback_add_listener(wl_surface_frame(app.surface), &kFrameListener, &app);
  wl_surface_commit(app.surface);
  ++app.painted;
}

const wl_buffer_listener kBufferListener = {[](void* data, wl_buffer*) { static_cast<Slot*>(data)->busy = false; }};

void makeSlot(App& app, Slot& slot) {
  const size_t stride = size_t(kWidth) * 4, size = stride * kHeight;
  const int fd = memfd_create("wl_scroll_client", 0);
  if (fd < 0 || ftruncate(fd, off_t(size)) < 0) std::exit(1);
  slot.pixels = static_cast<uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (slot.pixels == MAP_FAILED) std::exit(1);
  wl_shm_pool* pool = wl_shm_create_pool(app.shm, fd, int32_t(size));
  slot.buffer = wl_shm_pool_create_buffer(pool, 0, kWidth, kHeight, int32_t(stride), WL_SHM_FORMAT_XRGB8888);
  wl_buffer_add_listener(slot.buffer, &kBufferListener, &slot);
  wl_shm_pool_destroy(pool);
  close(fd);
}

const xdg_wm_base_listener kWmBaseListener = {
    [](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
      auto* app = static_cast<App*>(data);
      if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        app->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
      } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        app->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        app->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(app->wmBase, &kWmBaseListener, app);
      }
    },
    [](void*, wl_registry*, uint32_t) {},
};

const xdg_surface_listener kXdgSurfaceListener = {[](void* data, xdg_surface* surface, uint32_t serial) {
  auto* app = static_cast<App*>(data);
  xdg_surface_ack_configure(surface, serial);
  if (!app->configured) {
    app->configured = true;
    app->start = now();
    paint(*app);
  }
}};

const xdg_toplevel_listener kToplevelListener = {
    [](void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {},
    [](void* data, xdg_toplevel*) { static_cast<App*>(data)->done = true; },
    [](void*, xdg_toplevel*, int32_t, int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

}  // namespace

int main(int argc, char** argv) {
  App app;
  app.seconds = argc > 1 ? std::atof(argv[1]) : 20;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wl_scroll_client: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &app);
  wl_display_roundtrip(display);
  if (!app.compositor || !app.shm || !app.wmBase) {
    std::fprintf(stderr, "wl_scroll_client: the compositor lacks wl_shm or xdg_wm_base\n");
    return 1;
  }
  makeSlot(app, app.slots[0]);
  makeSlot(app, app.slots[1]);
  app.surface = wl_compositor_create_surface(app.compositor);
  xdg_surface* xdgSurface = xdg_wm_base_get_xdg_surface(app.wmBase, app.surface);
  xdg_surface_add_listener(xdgSurface, &kXdgSurfaceListener, &app);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdgSurface);
  xdg_toplevel_add_listener(toplevel, &kToplevelListener, &app);
  xdg_toplevel_set_title(toplevel, "wl_scroll_client");
  wl_surface_commit(app.surface);
  while (!app.done && wl_display_dispatch(display) >= 0) {
  }
  std::printf("painted %d\n", app.painted);
  wl_display_disconnect(display);
  return 0;
}
