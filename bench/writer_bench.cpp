// Encodes generated pattern frames, for bench/writer_bench.sh.
//   writer_bench vireo W H FPS FRAMES OUT.mp4   offline through CaptureWriter
//   writer_bench raw W H FPS FRAMES              packed BGRA frames on stdout
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "capture/capture_writer.h"
#include "selftest/synthetic_sources.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: writer_bench vireo|raw W H FPS FRAMES [OUT.mp4]\n");
  return 64;
}

// Loops because write may take only part of the data, as pipes often do. False means an error, or
// that nothing was taken.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One buffer serves every frame, since each is written out in full before the next pattern is
// drawn. Standard output carries pixels alone, so nothing else may be printed there.
int runRaw(int width, int height, int frames) {
  auto pool = vireo::PixelBufferPool::create(width, height);
  auto buffer = pool->createPixelBuffer();
  for (int i = 0; i < frames; ++i) {
    vireo::fillPattern(*buffer, i, frames);
    for (int y = 0; y < height; ++y) {
      // Goes row by row because a buffer row may be longer than its pixels: at width 1920 exactly
      // 7680 bytes leave per row, whatever bytesPerRow is.
      if (!writeAll(1, buffer->baseAddress() + y * buffer->bytesPerRow(), static_cast<size_t>(width) * 4)) return 3;
    }
  }
  return 0;
}

// Creates the writer with realtime off, so each append waits for the encoder and a slow one delays
// the run instead of dropping frames. Any failure ends the run with status 3.
int runVireo(int width, int height, int fps, int frames, const std::string& out) {
  auto created = vireo::CaptureWriter::create(out, width, height, fps, false, false, false, "auto");
  if (!created.writer) {
    std::fprintf(stderr, "writer: %s\n", created.error.description.c_str());
    return 3;
  }
  vireo::CaptureWriter& w = *created.writer;
  if (auto error = w.begin()) {
    std::fprintf(stderr, "writer: %s\n", error->description.c_str());
    return 3;
  }
  for (int i = 0; i < frames; ++i) {
    // A new buffer for each frame, because the append takes over the one it is given.
    auto buffer = w.pixelBufferPool()->createPixelBuffer();
    vireo::fillPattern(*buffer, i, frames);
    // Frame 1 at 60 fps lands on tick 1500 of the 90000 scale.
    auto r = w.appendVideo(std::move(buffer), vireo::MediaTime::fromSeconds(static_cast<double>(i) / fps, 90000),
                           false);
    if (r.kind != vireo::AppendResult::Kind::appended) {
      std::fprintf(stderr, "frame %d not written: %s\n", i, r.message.c_str());
      return 3;
    }
  }
  // The completion arrives on another thread, so main blocks on the promise; this also keeps the
  // writer alive until the file is closed. The end is one frame past the last start: 120 frames at
  // 60 fps end at 2.0 s.
  std::promise<std::optional<std::string>> done;
  w.finish(static_cast<double>(frames) / fps, [&](std::optional<std::string> e) { done.set_value(e); });
  if (auto error = done.get_future().get()) {
    std::fprintf(stderr, "finish: %s\n", error->c_str());
    return 3;
  }
  std::printf("codec %s bitrate %lld pool %zu\n", w.codec().c_str(), static_cast<long long>(w.bitrate()),
              w.pixelBufferPool()->allocatedCount());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return usage();
  std::string mode = argv[1];
  int width = std::atoi(argv[2]);
  int height = std::atoi(argv[3]);
  int fps = std::atoi(argv[4]);
  int frames = std::atoi(argv[5]);
  if (mode == "raw") return runRaw(width, height, frames);
  // Without an output path this mode falls through to the usage text; raw needs none and ignores
  // FPS.
  if (mode == "vireo" && argc >= 7) return runVireo(width, height, fps, frames, argv[6]);
  return usage();
}
