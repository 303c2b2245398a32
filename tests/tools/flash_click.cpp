// Test tool: a black window that turns white at the moment a click is heard
// from the default PulseAudio sink, for checking audio/video sync.
//   flash_click X Y W H
// Maps the window, prints "ready", plays silence; when a line arrives on
// standard input it queues a 10 ms click, waits until the sink plays it
// (the stream's own latency report) and paints the window white; prints
// "flashed", plays silence for another second and exits when standard input
// closes.
#include <X11/Xlib.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = kRate / 100;  // 10 ms

bool stdinHasLine() {
  pollfd fd{0, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: flash_click X Y W H\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "flash_click: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSetForeground(dpy, gc, WhitePixel(dpy, screen));
  XSync(dpy, False);

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  // A short target length keeps the queue (and so the wait for the click) small.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = kChunk * 4 * sizeof(float);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* pa = pa_simple_new(nullptr, "flash_click", PA_STREAM_PLAYBACK, nullptr, "click", &spec, nullptr,
                                &attr, &error);
  if (!pa) {
    std::fprintf(stderr, "flash_click: %s\n", pa_strerror(error));
    return 1;
  }
  const std::vector<float> silence(kChunk, 0.0f);
  const std::vector<float> click(kChunk, 0.9f);
  std::printf("ready\n");
  std::fflush(stdout);

  // Silence until asked; pa_simple_write blocks, pacing the loop in real time.
  while (!stdinHasLine()) {
    if (pa_simple_write(pa, silence.data(), silence.size() * sizeof(float), &error) < 0) return 1;
  }
  if (pa_simple_write(pa, click.data(), click.size() * sizeof(float), &error) < 0) return 1;
  // The latency covers everything queued, the click being the last 10 ms.
  const pa_usec_t latency = pa_simple_get_latency(pa, &error);
  const auto wait = std::chrono::microseconds(latency > 10000 ? latency - 10000 : 0);
  const auto flashAt = std::chrono::steady_clock::now() + wait;
  std::this_thread::sleep_until(flashAt);
  XFillRectangle(dpy, win, gc, 0, 0, w, h);
  XSync(dpy, False);
  std::printf("flashed %llu\n", static_cast<unsigned long long>(latency));
  std::fflush(stdout);
  for (int i = 0; i < 100; ++i) {
    if (pa_simple_write(pa, silence.data(), silence.size() * sizeof(float), &error) < 0) break;
  }
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  pa_simple_free(pa);
  XCloseDisplay(dpy);
  return 0;
}
