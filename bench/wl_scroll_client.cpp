// For bench/wayland_desktop_bench.sh: the Wayland twin of scroll_client, so
// that both capture paths record the same picture. A 960 x 540 window (where
// the compositor puts it) scrolls the same text-like page up by 4 pixels on
// every frame callback, for SECONDS seconds, then prints how many frames it
// painted.
//   wl_scroll_client SECONDS
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/tools/scroll_page.h"
#include "tests/tools/wl_client.h"

namespace {

using namespace vireo::bench;
// The window has the shared page's size, so buffers, strides and copies below all count kWidth
// pixels to a row with no padding.
constexpr int kWidth = kPageWidth, kHeight = kPageHeight, kStep = kPageStep;

// Seconds on the monotonic clock, so setting the system time during a run can't shorten or stretch
// it. Only differences between two calls mean anything.
double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One shared-memory picture. It is busy from the attach in paint until the compositor's release
// event, and its pixels must not be written in between.
struct Slot {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  bool busy = false;
};

// Everything the listeners reach through their user data pointer, so it must outlive the dispatch
// loop. The page is kept apart from the slots because a free slot may hold an older picture, while
// each scroll step has to start from the newest one.
struct App {
  vireo::test::WlGlobals globals;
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
  // Source and target overlap, hence memmove. With 540 rows and a step of 4, rows 4 to 539 move to
  // 0 to 535, and rows 536 to 539 are left for the new strip.
  std::memmove(app.page.data(), app.page.data() + size_t(kStep) * kWidth,
               sizeof(uint32_t) * size_t(kWidth) * (kHeight - kStep));
  uint32_t* strip = app.page.data() + size_t(kHeight - kStep) * kWidth;
  std::fill(strip, strip + size_t(kStep) * kWidth, kPagePaper);
  forEachWordInStrip(app.scrolled, [&](int x, int width) {
    for (int y = 0; y < kStep; ++y) {
      uint32_t* row = strip + size_t(y) * kWidth;
      // A word that runs past the right edge is cut at kWidth; without the limit it would spill
      // into the next row, or past the page on the last one.
      std::fill(row + x, row + std::min(x + width, kWidth), kPageInk);
    }
  });
  // Advanced only after the strip is drawn: the first strip is drawn for offset 0, the second for
  // 4.
  app.scrolled += kStep;
}

void paint(App& app);

const wl_callback_listener kFrameListener = {[](void* data, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  paint(*static_cast<App*>(data));
}};

void paint(App& app) {
  // Returning without asking for another frame callback ends the chain, and the flag ends main's
  // loop.
  if (now() - app.start >= app.seconds) {
    app.done = true;
    return;
  }
  Slot* slot = app.slots[0].busy ? &app.slots[1] : &app.slots[0];
  // The commit carries no new buffer but is still needed, as a frame request takes effect only
  // with a commit. The page doesn't scroll here, so a skipped frame loses no step and isn't
  // counted.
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
  // Must come before the commit, which applies the buffer, the damage and this request together.
  wl_callback_add_listener(wl_surface_frame(app.surface), &kFrameListener, &app);
  wl_surface_commit(app.surface);
  ++app.painted;
}

const wl_buffer_listener kBufferListener = {[](void* data, wl_buffer*) { static_cast<Slot*>(data)->busy = false; }};

void makeSlot(App& app, Slot& slot) {
  const vireo::test::ShmPicture picture = vireo::test::makeShmPicture(app.globals.shm, kWidth, kHeight);
  slot.buffer = picture.buffer;
  slot.pixels = picture.pixels;
  // The listener keeps the slot's address, so the slot must stay where it is; both live inside
  // main's App.
  wl_buffer_add_listener(slot.buffer, &kBufferListener, &slot);
}

const xdg_surface_listener kXdgSurfaceListener = {[](void* data, xdg_surface* surface, uint32_t serial) {
  auto* app = static_cast<App*>(data);
  // The configure must be acknowledged before the commit that answers it. Only the first one
  // starts the clock and the painting; a second paint from here would start a second callback
  // chain.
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
  // Text that isn't a number gives 0, and the first paint then ends the run with 0 frames painted.
  app.seconds = argc > 1 ? std::atof(argv[1]) : 20;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wl_scroll_client: cannot connect to the Wayland display\n");
    return 1;
  }
  if (!vireo::test::bindGlobals(display, app.globals)) {
    std::fprintf(stderr, "wl_scroll_client: the compositor lacks wl_shm or xdg_wm_base\n");
    return 1;
  }
  makeSlot(app, app.slots[0]);
  makeSlot(app, app.slots[1]);
  app.surface = wl_compositor_create_surface(app.globals.compositor);
  vireo::test::makeToplevel(app.globals, app.surface, "wl_scroll_client", &kXdgSurfaceListener, &kToplevelListener,
                            &app);
  // A commit without a buffer asks for the first configure event, and painting starts only from
  // there.
  wl_surface_commit(app.surface);
  while (!app.done && wl_display_dispatch(display) >= 0) {
  }
  std::printf("painted %d\n", app.painted);
  wl_display_disconnect(display);
  return 0;
}
