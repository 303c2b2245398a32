// What the Wayland stream's once-a-second heal costs: a frame taken whole
// (every row compared with the last frame handed on, the whole picture
// converted for the encoder) beside a frame taken where the producer's
// damage says (a 960x540 page), at WxH. Prints the median of many rounds of
// each and the heal's extra share of one core at one heal a second.
//   wayland_heal_bench [WxH] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ffmpeg/picture_converter.h"
#include "platform/frame_damage.h"
#include "platform/pixel_buffer.h"
#include "platform/wayland/frame_crop.h"

namespace {

using vireo::DamageRect;

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int width = 2880, height = 1800, rounds = 60;
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &width, &height);
  if (argc > 2) rounds = std::max(3, std::atoi(argv[2]));
  const size_t stride = size_t(width) * 4;
  // Two pictures that differ only in the page (100,100 960x540), as the
  // capture bench's producer sends them.
  std::vector<uint8_t> a(stride * height), b;
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 2654435761u >> 24);
  b = a;
  const DamageRect page{100, 100, std::min(960, width - 100), std::min(540, height - 100)};
  for (int y = page.y; y < page.y + page.height; ++y) {
    for (int x = page.x; x < page.x + page.width; ++x) b[size_t(y) * stride + size_t(x) * 4] ^= 0x5a;
  }
  const vireo::CropPlan plan = vireo::planCrop(width, height, 1.0, {0, 0, double(width), double(height)}, 0, 0);
  auto log = std::make_shared<vireo::FrameDamageLog>();
  auto converter = vireo::PictureConverter::create(width, height);
  if (!converter) {
    std::fprintf(stderr, "no converter\n");
    return 1;
  }
  std::vector<double> partial, whole;
  const std::vector<uint8_t>* pictures[2] = {&a, &b};
  for (int round = 0; round < rounds; ++round) {
    for (bool heal : {false, true}) {
      const std::vector<uint8_t>& now = *pictures[(2 * round + heal) % 2];
      const std::vector<uint8_t>& before = *pictures[(2 * round + heal + 1) % 2];
      const auto start = std::chrono::steady_clock::now();
      std::optional<std::vector<DamageRect>> candidates;
      if (!heal) candidates = std::vector<DamageRect>{page};
      auto changed = vireo::changedParts(now.data(), stride, plan, before.data(), stride, candidates);
      std::optional<std::vector<DamageRect>> recorded;
      if (!heal) recorded = std::move(changed);
      vireo::PixelBuffer frame(width, height, stride, const_cast<uint8_t*>(now.data()), nullptr);
      frame.setDamage(log, log->record(std::move(recorded)));
      converter->fill(frame);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      (heal ? whole : partial).push_back(ms);
    }
  }
  const double p = medianMs(partial), w = medianMs(whole);
  std::printf("wayland heal %dx%d, median of %d rounds each (load: %s)\n", width, height, rounds,
              [] {
                static char text[64] = "?";
                if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                  if (!std::fgets(text, sizeof text, f)) text[0] = 0;
                  std::fclose(f);
                  text[std::strcspn(text, "\n")] = 0;
                }
                return text;
              }());
  std::printf("  frame taken where the damage says (960x540 page): %.2f ms\n", p);
  std::printf("  frame taken whole (the heal): %.2f ms\n", w);
  std::printf("  the heal's extra cost at one a second: %.2f ms a second, %.2f %% of a core\n", w - p, (w - p) / 10);
  return 0;
}
