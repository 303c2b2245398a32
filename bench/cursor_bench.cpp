// Cursor identification and sampling costs:
//  - identifyCursor for the same cursor object as the last call,
//  - for a new object whose image is already known (quick hash),
//  - for an image never seen (fingerprint and standard matching),
//  - the CPU share of a 240 Hz sampler while the pointer rests (needs $DISPLAY).
// Prints one line per figure with its target.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cursor/cursor_sampler.h"
#include "cursor/cursor_shapes.h"
#include "platform/fake/fake_cursor_service.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using vireo::CursorRef;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void report(const char* name, double value, const char* unit, double target) {
  std::printf("%-48s %10.3f %-3s (target < %g %s) %s\n", name, value, unit, target, unit,
              value < target ? "ok" : "OVER");
}

// A copy of a cursor under a new serial, optionally with one pixel changed.
CursorRef copyOf(const vireo::CursorObject& cursor, int changedPixel = -1) {
  auto copy = std::make_shared<vireo::CursorObject>(cursor);
  copy->serial = vireo::newCursorSerial();
  if (changedPixel >= 0) {
    // A colour of its own per call, so that no two images are equal.
    copy->pixels[size_t(changedPixel) % copy->pixels.size()] = 0xff000000u | uint32_t(changedPixel);
  }
  return copy;
}

// Passes reads through and counts them, to show the tick rate.
class CountingPointer : public vireo::PointerService {
 public:
  explicit CountingPointer(std::shared_ptr<vireo::PointerService> inner) : inner_(std::move(inner)) {}
  vireo::Point mouseLocation() override {
    ++calls;
    return inner_->mouseLocation();
  }
  bool warpPointer(vireo::Point p) override { return inner_->warpPointer(p); }
  long calls = 0;

 private:
  std::shared_ptr<vireo::PointerService> inner_;
};

class RestingPointer : public vireo::PointerService {
 public:
  vireo::Point mouseLocation() override { return {100, 100}; }
  bool warpPointer(vireo::Point) override { return false; }
};

// Runs a 240 Hz sampler on its own queue for `seconds`; prints and returns the
// process's CPU share in percent of one core.
double runSampler(const char* name, const vireo::Platform& platform, double seconds) {
  asio::io_context queue;
  vireo::Platform counted = platform;
  auto pointer = std::make_shared<CountingPointer>(platform.pointer);
  counted.pointer = pointer;
  auto sampler = vireo::CursorSampler::create(queue, counted, std::make_shared<vireo::Timeline>(),
                                              std::nullopt, 240);
  asio::steady_timer end(queue);
  end.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  end.async_wait([&](std::error_code) {
    sampler->stop();
    queue.stop();
  });
  const double cpuBefore = cpuSeconds();
  const auto start = Clock::now();
  sampler->start();
  queue.run();
  const double wall = secondsSince(start);
  const double share = (cpuSeconds() - cpuBefore) / wall * 100;
  std::printf("sampler, %s: %.1f s, %.1f ticks/s, %zu samples, CPU %.2f %%\n", name, wall,
              double(pointer->calls) / wall, sampler->track().samples().size(), share);
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  const double samplerSeconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  vireo::Platform& platform = vireo::defaultPlatform();
  vireo::CursorShapes shapes(platform.cursors, std::nullopt);
  const auto table = platform.cursors->standardCursors();
  if (table.empty()) {
    std::fprintf(stderr, "cursor_bench: no standard cursors (no cursor theme?)\n");
    return 1;
  }
  const vireo::CursorObject& arrow = *table[0].cursor;
  std::printf("standard cursors: %zu, image %dx%d px\n", table.size(), arrow.pixelsWide,
              arrow.pixelsHigh);

  // Same object on every call.
  const CursorRef same = copyOf(arrow);
  shapes.identifyCursor(*same);
  const int sameCalls = 5'000'000;
  auto start = Clock::now();
  long sink = 0;
  for (int i = 0; i < sameCalls; ++i) sink += shapes.identifyCursor(*same);
  report("identifyCursor, same cursor object", secondsSince(start) / sameCalls * 1e9, "ns", 1000);

  // New objects, known images: alternate between two standards so that the
  // last-quick shortcut does not answer.
  const int knownCalls = 20'000;
  std::vector<CursorRef> known;
  for (int i = 0; i < knownCalls; ++i) known.push_back(copyOf(*table[size_t(i % 2) % table.size()].cursor));
  start = Clock::now();
  for (const auto& cursor : known) sink += shapes.identifyCursor(*cursor);
  report("identifyCursor, new object with a known image", secondsSince(start) / knownCalls * 1e6, "us", 20);

  // Images never seen: each a standard with one pixel flipped.
  const int unknownCalls = 2'000;
  std::vector<CursorRef> unknown;
  for (int i = 0; i < unknownCalls; ++i) unknown.push_back(copyOf(*table[size_t(i) % table.size()].cursor, i + 1));
  const int before = shapes.fingerprints();
  start = Clock::now();
  for (const auto& cursor : unknown) sink += shapes.identifyCursor(*cursor);
  const double unknownUs = secondsSince(start) / unknownCalls * 1e6;
  if (shapes.fingerprints() - before != unknownCalls) std::printf("(only %d fingerprints)\n", shapes.fingerprints() - before);
  report("identifyCursor, unknown image", unknownUs, "us", 500);

  if (samplerSeconds <= 0 || !std::getenv("DISPLAY")) {
    std::printf("sampler: skipped (no DISPLAY)\n");
    return sink < 0;
  }
  // The target figure with the real services, then the timer alone and the
  // timer with the real cursor service, to show where the time goes.
  auto fakeCursor = std::make_shared<vireo::FakeCursorService>();
  fakeCursor->current = copyOf(arrow);
  auto fakePointer = std::make_shared<RestingPointer>();
  const double real = runSampler("X11 pointer and cursor", platform, samplerSeconds);
  report("sampler at 240 Hz, pointer at rest, CPU", real, "%", 1);
  vireo::Platform timerOnly = platform;
  timerOnly.pointer = fakePointer;
  timerOnly.cursors = fakeCursor;
  runSampler("fake pointer and cursor (timer alone)", timerOnly, samplerSeconds / 2);
  vireo::Platform cursorOnly = platform;
  cursorOnly.pointer = fakePointer;
  runSampler("fake pointer, X11 cursor", cursorOnly, samplerSeconds / 2);
  return sink < 0;
}
