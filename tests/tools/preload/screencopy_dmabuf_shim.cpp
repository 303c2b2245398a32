// Test-only, for a machine without a GPU: loaded with LD_PRELOAD into
// xdg-desktop-portal-wlr 0.7, which refuses to start a screen cast unless
// wlroots' screencopy announces a DMA-BUF format, and wlroots' pixman
// renderer announces none. Before each frame's buffer_done this hands the
// portal's own listener a made-up DMA-BUF format of the frame's size; with no
// GBM device the portal never allocates one, and the stream runs on shared
// memory as the compositor offers. Nothing else is touched.
#include <dlfcn.h>
#include <wayland-client-core.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// zwlr_screencopy_frame_v1's events, version 3, in protocol order.
struct FrameListener {
  void (*buffer)(void*, wl_proxy*, uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
  void (*flags)(void*, wl_proxy*, uint32_t);
  void (*ready)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, wl_proxy*);
  void (*damage)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*linuxDmabuf)(void*, wl_proxy*, uint32_t format, uint32_t width, uint32_t height);
  void (*bufferDone)(void*, wl_proxy*);
};

constexpr uint32_t kDrmFormatXrgb8888 = 0x34325258;  // 'XR24'

struct Frame {
  const FrameListener* original = nullptr;
  uint32_t width = 0, height = 0;
  bool dmabufSeen = false;
};

std::mutex mutex;
std::unordered_map<wl_proxy*, Frame> frames;

Frame* frameOf(wl_proxy* proxy) {
  auto it = frames.find(proxy);
  return it == frames.end() ? nullptr : &it->second;
}

void onBuffer(void* data, wl_proxy* proxy, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
  const FrameListener* original = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (Frame* f = frameOf(proxy)) {
      f->width = width;
      f->height = height;
      original = f->original;
    }
  }
  if (original && original->buffer) original->buffer(data, proxy, format, width, height, stride);
}

void onLinuxDmabuf(void* data, wl_proxy* proxy, uint32_t format, uint32_t width, uint32_t height) {
  const FrameListener* original = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (Frame* f = frameOf(proxy)) {
      f->dmabufSeen = true;
      original = f->original;
    }
  }
  if (original && original->linuxDmabuf) original->linuxDmabuf(data, proxy, format, width, height);
}

void onBufferDone(void* data, wl_proxy* proxy) {
  Frame frame;
  {
    std::lock_guard<std::mutex> guard(mutex);
    Frame* f = frameOf(proxy);
    if (!f) return;
    frame = *f;
    // The frame object is destroyed after its ready or failed event.
  }
  if (!frame.dmabufSeen && frame.original->linuxDmabuf) {
    frame.original->linuxDmabuf(data, proxy, kDrmFormatXrgb8888, frame.width, frame.height);
  }
  if (frame.original->bufferDone) frame.original->bufferDone(data, proxy);
}

void forget(wl_proxy* proxy) {
  std::lock_guard<std::mutex> guard(mutex);
  frames.erase(proxy);
}

void onReady(void* data, wl_proxy* proxy, uint32_t a, uint32_t b, uint32_t c) {
  const FrameListener* original = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (Frame* f = frameOf(proxy)) original = f->original;
  }
  forget(proxy);
  if (original && original->ready) original->ready(data, proxy, a, b, c);
}

void onFailed(void* data, wl_proxy* proxy) {
  const FrameListener* original = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (Frame* f = frameOf(proxy)) original = f->original;
  }
  forget(proxy);
  if (original && original->failed) original->failed(data, proxy);
}

using AddListener = int (*)(wl_proxy*, void (**)(void), void*);

AddListener realAddListener() {
  static AddListener real = reinterpret_cast<AddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
  return real;
}

}  // namespace

extern "C" int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void), void* data) {
  const char* name = wl_proxy_get_class(proxy);
  if (!name || std::strcmp(name, "zwlr_screencopy_frame_v1") != 0 || wl_proxy_get_version(proxy) < 3) {
    return realAddListener()(proxy, implementation, data);
  }
  // One shim table per listener of the portal's (it has one): each frame's
  // own listener is looked up by its proxy; the events this shim does not
  // look at go straight to the portal.
  static std::unordered_map<const FrameListener*, FrameListener> tables;
  const auto* original = reinterpret_cast<const FrameListener*>(implementation);
  FrameListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    frames[proxy] = Frame{original};
    auto [it, added] = tables.try_emplace(original);
    if (added) {
      it->second = FrameListener{onBuffer, original->flags, onReady, onFailed, original->damage, onLinuxDmabuf,
                                 onBufferDone};
    }
    listener = &it->second;
  }
  return realAddListener()(proxy, reinterpret_cast<void (**)(void)>(listener), data);
}
