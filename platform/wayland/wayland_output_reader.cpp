/*
 * Opens a private connection to the compositor, collects its outputs and returns them as plain
 * values, or reports that it was too slow. readOutputs drives two bounded roundtrips: in the
 * first, onGlobal binds the outputs and the xdg-output manager; in the second, the listeners write
 * what they are told into each PendingOutput. The listeners run inside roundtrip on the calling
 * thread, so this state needs no lock. Pending outputs must stay in place while events can still
 * be dispatched.
 */
#include "platform/wayland/wayland_output_reader.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace vireo::wayland {
namespace {

using Clock = std::chrono::steady_clock;

struct DisplayCloser {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

// One output while it is being read, with the proxies that describe it.
struct PendingOutput {
  Output output;
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  bool hasLogical = false;
  bool hasName = false;  // from wl_output v4, which xdg-output's name must not replace

  // The xdg-output goes before the wl_output it describes. Release also tells the compositor, but
  // exists only from version 3; an older binding can only be dropped on this side.
  ~PendingOutput() {
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (proxy) {
      if (wl_output_get_version(proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(proxy);
      } else {
        wl_output_destroy(proxy);
      }
    }
  }
};

// Filled by onGlobal. Outputs sit behind unique_ptr because their addresses are the listeners'
// data: a growing vector must not move them. The manager is a bare pointer until readOutputs takes
// ownership.
struct Globals {
  std::vector<std::unique_ptr<PendingOutput>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

void onGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t transform) {
  auto* p = static_cast<PendingOutput*>(data);
  // The compositor's position; xdg-output's logical one replaces it.
  if (!p->hasLogical) {
    p->output.x = x;
    p->output.y = y;
  }
  p->output.transform = transform;
}

void onMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t refresh) {
  // A compositor may also announce modes that are not in use; those must not overwrite the current
  // one.
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* p = static_cast<PendingOutput*>(data);
  p->output.modeWidth = width;
  p->output.modeHeight = height;
  p->output.refreshMilliHz = refresh;
}

// Nothing to do, as the second roundtrip marks the end of the description. The handler must still
// exist: libwayland aborts on an event whose listener entry is null.
void onDone(void*, wl_output*) {}

void onScale(void* data, wl_output*, int32_t factor) { static_cast<PendingOutput*>(data)->output.integerScale = factor; }

void onName(void* data, wl_output*, const char* name) {
  auto* p = static_cast<PendingOutput*>(data);
  p->output.name = name;
  p->hasName = true;
}

void onDescription(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener{onGeometry, onMode, onDone, onScale, onName, onDescription};

void onLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* p = static_cast<PendingOutput*>(data);
  p->output.x = x;
  p->output.y = y;
  p->hasLogical = true;
}

void onLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* p = static_cast<PendingOutput*>(data);
  p->output.width = width;
  p->output.height = height;
  p->hasLogical = true;
}

void onXdgDone(void*, zxdg_output_v1*) {}

void onXdgName(void* data, zxdg_output_v1*, const char* name) {
  auto* p = static_cast<PendingOutput*>(data);
  // The two names may come in either order: onName writes regardless and this one yields once
  // hasName is set, so wl_output's name wins both ways.
  if (!p->hasName) p->output.name = name;
}

void onXdgDescription(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgOutputListener{onLogicalPosition, onLogicalSize, onXdgDone, onXdgName,
                                                 onXdgDescription};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 2) {
    auto pending = std::make_unique<PendingOutput>();
    // Capped at version 4, the newest whose events kOutputListener handles: an offer of 5 is bound
    // at 4, an offer of 3 at 3.
    const uint32_t bound = std::min<uint32_t>(version, WL_OUTPUT_NAME_SINCE_VERSION);
    pending->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, bound));
    wl_output_add_listener(pending->proxy, &kOutputListener, pending.get());
    globals->outputs.push_back(std::move(pending));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
    // Version 2 is the first with the output's name.
    globals->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

void onSyncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener kSyncListener{onSyncDone};

enum class Roundtrip { answered, timedOut, failed };

// wl_display_roundtrip without its unbounded wait: answered once the
// compositor has answered everything sent so far.
Roundtrip roundtrip(wl_display* display, Clock::time_point deadline) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (!callback) return Roundtrip::failed;
  // Destroys the callback on every way out, so an answer arriving after a timeout cannot write to
  // `done`, which no longer exists then.
  std::unique_ptr<wl_callback, decltype(&wl_callback_destroy)> guard(callback, wl_callback_destroy);
  wl_callback_add_listener(callback, &kSyncListener, &done);
  while (!done) {
    // Preparing to read is refused while events are queued, so those are dispatched first. Once it
    // succeeds, every path below must either read or cancel.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return Roundtrip::failed;
    }
    // The dispatch above may already have delivered the answer; polling now would wait for an
    // event that has come and gone.
    if (done) {
      wl_display_cancel_read(display);
      break;
    }
    // A full socket buffer is not an error: the poll below waits for it too.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return Roundtrip::failed;
    }
    // Worked out anew on each pass, so unrelated events and interrupted polls do not extend the
    // wait. Cut to whole milliseconds: 0.6 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      wl_display_cancel_read(display);
      return Roundtrip::timedOut;
    }
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    const int ready = ::poll(&fd, 1, int(left));
    if (ready <= 0) {
      wl_display_cancel_read(display);
      if (ready < 0 && errno == EINTR) continue;
      return ready == 0 ? Roundtrip::timedOut : Roundtrip::failed;
    }
    if (wl_display_read_events(display) < 0) return Roundtrip::failed;
    if (wl_display_dispatch_pending(display) < 0) return Roundtrip::failed;
  }
  return Roundtrip::answered;
}

}  // namespace

// Both roundtrips share one deadline: with 1000 ms, a first answer after 700 leaves 300 for the
// second. If either fails, no partial list is returned. The connection is declared first so that
// early returns destroy it last.
OutputReading readOutputs(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
  // Having no compositor to connect to is not a timeout: outputs stay absent and timedOut false.
  if (!display) return {};

  Globals globals;
  std::unique_ptr<wl_registry, decltype(&wl_registry_destroy)> registry(wl_display_get_registry(display.get()),
                                                                        wl_registry_destroy);
  if (!registry) return {};
  wl_registry_add_listener(registry.get(), &kRegistryListener, &globals);
  std::unique_ptr<zxdg_output_manager_v1, decltype(&zxdg_output_manager_v1_destroy)> manager(
      nullptr, zxdg_output_manager_v1_destroy);
  // The first answer lists the globals; the second, the outputs' own events.
  const Roundtrip listed = roundtrip(display.get(), deadline);
  // Taken over before the result is checked, so a manager bound during an unfinished roundtrip is
  // destroyed too.
  manager.reset(globals.manager);
  if (listed != Roundtrip::answered) return {std::nullopt, listed == Roundtrip::timedOut};
  // Done only after the whole list is in, since the manager may be announced after the outputs.
  if (manager) {
    for (auto& p : globals.outputs) {
      p->xdg = zxdg_output_manager_v1_get_xdg_output(manager.get(), p->proxy);
      zxdg_output_v1_add_listener(p->xdg, &kXdgOutputListener, p.get());
    }
  }
  if (const Roundtrip described = roundtrip(display.get(), deadline); described != Roundtrip::answered) {
    return {std::nullopt, described == Roundtrip::timedOut};
  }

  std::vector<Output> outputs;
  for (auto& p : globals.outputs) {
    Output o = p->output;
    if (!p->hasLogical) {
      // Without xdg-output the logical size is the picture over the integer scale.
      const int32_t scale = o.integerScale > 0 ? o.integerScale : 1;
      // A 3840 by 2160 picture at scale 2 becomes 1920 by 1080; the position stays the one from
      // onGeometry.
      o.width = pixelWidth(o) / scale;
      o.height = pixelHeight(o) / scale;
    }
    outputs.push_back(std::move(o));
  }
  // Proxies go before the connection they belong to.
  globals.outputs.clear();
  manager.reset();
  registry.reset();
  return {std::move(outputs), false};
}

}  // namespace vireo::wayland
