// For the Wayland desktop tests: a full-screen window of two flat colours
// (top half, bottom half) on one output, through wl_shm.
//   wl_color_window [--output-width W] [--colors RRGGBB,RRGGBB] [--size WxH] [--resize-to WxH]
// --output-width picks the output whose current mode is W pixels wide
// (default: the first); --size makes it a plain window of that size instead,
// which SIGUSR1 redraws at the --resize-to size (printing "resized WxH" once shown). Prints "shown WxH" once the compositor has shown the
// picture, then runs, never changing it, until killed: a still screen, which
// a recording must start on all the same.
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/wl_client.h"

namespace {

struct Output {
  wl_output* output = nullptr;
  int width = 0;
  int height = 0;
};

struct App {
  vireo::test::WlGlobals globals;
  std::vector<Output*> outputs;
  wl_surface* surface = nullptr;
  int width = 0;
  int height = 0;
  bool configured = false;
  bool drawn = false;
  bool shown = false;
  uint32_t top = 0xff0000, bottom = 0x0000ff;
  int fallbackWidth = 0, fallbackHeight = 0;
  bool fixedSize = false;
  bool resized = false;
};

const wl_output_listener kOutputListener = {
    [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {},
    [](void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
      auto* o = static_cast<Output*>(data);
      if (flags & WL_OUTPUT_MODE_CURRENT) {
        o->width = w;
        o->height = h;
      }
    },
    [](void*, wl_output*) {},
    [](void*, wl_output*, int32_t) {},
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

const wl_callback_listener kFrameListener = {[](void* data, wl_callback* callback, uint32_t) {
  auto* app = static_cast<App*>(data);
  wl_callback_destroy(callback);
  if (!app->shown) {
    app->shown = true;
    std::printf("%s %dx%d\n", app->resized ? "resized" : "shown", app->width, app->height);
    std::fflush(stdout);
  }
}};

volatile sig_atomic_t resizeAsked = 0;

// The picture: `top` above the middle, `bottom` below it.
void draw(App& app) {
  const vireo::test::ShmPicture picture = vireo::test::makeShmPicture(app.globals.shm, app.width, app.height);
  const size_t half = size_t(app.width) * size_t(app.height / 2);
  const size_t all = size_t(app.width) * size_t(app.height);
  std::fill(picture.pixels, picture.pixels + half, app.top);
  std::fill(picture.pixels + half, picture.pixels + all, app.bottom);
  wl_surface_attach(app.surface, picture.buffer, 0, 0);
  wl_surface_damage(app.surface, 0, 0, app.width, app.height);
  wl_callback_add_listener(wl_surface_frame(app.surface), &kFrameListener, &app);
  wl_surface_commit(app.surface);
}

const xdg_surface_listener kXdgSurfaceListener = {[](void* data, xdg_surface* surface, uint32_t serial) {
  auto* app = static_cast<App*>(data);
  xdg_surface_ack_configure(surface, serial);
  app->configured = true;
  if (app->fixedSize) {
    app->width = app->fallbackWidth;
    app->height = app->fallbackHeight;
  } else if (app->width <= 0 || app->height <= 0) {
    app->width = app->fallbackWidth;
    app->height = app->fallbackHeight;
  }
  if (!app->drawn) {
    app->drawn = true;
    draw(*app);
  }
}};

const xdg_toplevel_listener kToplevelListener = {
    [](void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
      auto* app = static_cast<App*>(data);
      if (w > 0 && h > 0 && !app->drawn && !app->fixedSize) {
        app->width = w;
        app->height = h;
      }
    },
    [](void*, xdg_toplevel*) { std::exit(0); },
    [](void*, xdg_toplevel*, int32_t, int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

}  // namespace

int main(int argc, char** argv) {
  App app;
  int outputWidth = 0;
  int fixedWidth = 0, fixedHeight = 0, resizeWidth = 0, resizeHeight = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--output-width") outputWidth = std::atoi(argv[i + 1]);
    if (flag == "--size") std::sscanf(argv[i + 1], "%dx%d", &fixedWidth, &fixedHeight);
    if (flag == "--resize-to") std::sscanf(argv[i + 1], "%dx%d", &resizeWidth, &resizeHeight);
    if (flag == "--colors") {
      std::string colors = argv[i + 1];
      app.top = uint32_t(std::strtoul(colors.substr(0, 6).c_str(), nullptr, 16));
      if (colors.size() >= 13) app.bottom = uint32_t(std::strtoul(colors.substr(7, 6).c_str(), nullptr, 16));
    }
  }
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wl_color_window: cannot connect to the Wayland display\n");
    return 1;
  }
  app.globals.other = [&app](wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    if (std::strcmp(interface, wl_output_interface.name) != 0) return;
    auto* o = new Output;
    o->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
    wl_output_add_listener(o->output, &kOutputListener, o);
    app.outputs.push_back(o);
  };
  if (!vireo::test::bindGlobals(display, app.globals) || app.outputs.empty()) {
    std::fprintf(stderr, "wl_color_window: the compositor lacks wl_shm, xdg_wm_base or outputs\n");
    return 1;
  }
  Output* target = app.outputs.front();
  for (Output* o : app.outputs) {
    if (o->width == outputWidth) target = o;
  }
  app.fallbackWidth = target->width;
  app.fallbackHeight = target->height;
  if (fixedWidth > 0 && fixedHeight > 0) {
    app.fixedSize = true;
    app.fallbackWidth = fixedWidth;
    app.fallbackHeight = fixedHeight;
  }
  app.surface = wl_compositor_create_surface(app.globals.compositor);
  xdg_toplevel* toplevel = vireo::test::makeToplevel(app.globals, app.surface, "wl_color_window",
                                                     &kXdgSurfaceListener, &kToplevelListener, &app);
  // The desktop keeps a window choice by the app id.
  xdg_toplevel_set_app_id(toplevel, "vireo.test.ColorWindow");
  if (!app.fixedSize) xdg_toplevel_set_fullscreen(toplevel, target->output);
  wl_surface_commit(app.surface);
  std::signal(SIGUSR1, [](int) { resizeAsked = 1; });
  // Woken now and then to see whether a resize was asked for.
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) break;
    if (resizeAsked && resizeWidth > 0 && resizeHeight > 0 && app.drawn) {
      resizeAsked = 0;
      app.width = resizeWidth;
      app.height = resizeHeight;
      app.resized = true;
      app.shown = false;
      draw(app);
    }
  }
  return 0;
}
