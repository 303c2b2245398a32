// The cost of turning BGRA frames into the encoder's BT.709 4:2:0 picture:
// libswscale's exact path as the picture converter once used it (whole
// frames threaded; a changed area with a 16-pixel margin on a 16-pixel grid,
// converted into scratch planes and copied in) beside
// platform/color/bgra_to_i420.h (its fastest kernel and the plain one).
// Prints nanoseconds per pixel of the frame or of the changed area, wall
// and process CPU (a threaded conversion's wall time on a busy machine is
// mostly waiting), the median of many runs taken in turns, and the CPU
// gain over libswscale.
//   color_bench [seconds per case]
extern "C" {
#include <libavutil/opt.h>
}

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/color/bgra_to_i420.h"
#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/frame_damage.h"

namespace {

using namespace vireo;

ff::SwsPtr swsConverter(int width, int height, int threads) {
  ff::SwsPtr sws(sws_alloc_context());
  if (!sws) return nullptr;
  SwsContext* s = sws.get();
  av_opt_set_int(s, "srcw", width, 0);
  av_opt_set_int(s, "srch", height, 0);
  av_opt_set_int(s, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(s, "dstw", width, 0);
  av_opt_set_int(s, "dsth", height, 0);
  av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(s, "sws_flags", SWS_AREA | SWS_FULL_CHR_H_INP, 0);
  av_opt_set_int(s, "threads", threads, 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) return nullptr;
  sws_setColorspaceDetails(s, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  return sws;
}

ff::FramePtr yuvFrame(int width, int height) {
  ff::FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) std::abort();
  return f;
}

double now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

struct Variant {
  std::string name;
  std::function<void()> run;
  std::vector<double> wall, cpu;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void runCase(const char* label, int width, int height, const DamageRect& area, double seconds) {
  const size_t stride = size_t(width) * 4;
  std::vector<uint8_t> bgra(stride * height);
  std::mt19937 random(1);
  for (auto& b : bgra) b = uint8_t(random());
  ff::FramePtr picture = yuvFrame(width, height);
  const bool whole = area.width == width && area.height == height;
  const int64_t pixels = int64_t(area.width) * area.height;

  // libswscale, as the picture converter used it.
  ff::SwsPtr wholeSws = swsConverter(width, height, 0);
  ff::FramePtr src(av_frame_alloc());
  src->format = AV_PIX_FMT_BGRA;
  src->width = width;
  src->height = height;
  src->data[0] = bgra.data();
  src->linesize[0] = int(stride);
  src->buf[0] = av_buffer_create(bgra.data(), bgra.size(), [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  const DamageRect grid = alignRect(area, 16, width, height);
  const DamageRect margin = alignRect({grid.x - 16, grid.y - 16, grid.width + 32, grid.height + 32}, 16, width, height);
  ff::SwsPtr areaSws = swsConverter(margin.width, margin.height, 1);
  ff::FramePtr scratch = yuvFrame(margin.width, margin.height);
  auto swscale = [&] {
    if (whole) {
      if (sws_scale_frame(wholeSws.get(), picture.get(), src.get()) < 0) std::abort();
      return;
    }
    const uint8_t* in[4] = {bgra.data() + size_t(margin.y) * stride + size_t(margin.x) * 4};
    const int inStride[4] = {int(stride)};
    sws_scale(areaSws.get(), in, inStride, 0, margin.height, scratch->data, scratch->linesize);
    for (int p = 0; p < 3; ++p) {
      const int s = p == 0 ? 0 : 1;
      const int sx = (grid.x - margin.x) >> s, sy = (grid.y - margin.y) >> s;
      for (int row = 0; row < (grid.height + s) >> s; ++row) {
        std::memcpy(picture->data[p] + size_t((grid.y >> s) + row) * picture->linesize[p] + (grid.x >> s),
                    scratch->data[p] + size_t(sy + row) * scratch->linesize[p] + sx, size_t((grid.width + s) >> s));
      }
    }
  };
  const DamageRect even = alignRect(area, 2, width, height);
  auto direct = [&](ColorKernel kernel) {
    AVFrame* f = picture.get();
    const I420Area out{f->data[0] + size_t(even.y) * f->linesize[0] + even.x, f->linesize[0],
                       f->data[1] + size_t(even.y / 2) * f->linesize[1] + even.x / 2, f->linesize[1],
                       f->data[2] + size_t(even.y / 2) * f->linesize[2] + even.x / 2, f->linesize[2]};
    bgraToI420Bt709(bgra.data() + size_t(even.y) * stride + size_t(even.x) * 4, ptrdiff_t(stride), even.width,
                    even.height, out, kernel);
  };
  std::vector<Variant> variants;
  variants.push_back({whole ? "swscale, threaded" : "swscale, 16-px grid+margin", swscale, {}, {}});
  if (fastestColorKernel() != ColorKernel::kScalar) {
    variants.push_back({"bgraToI420Bt709, avx2", [&] { direct(ColorKernel::kAvx2); }, {}, {}});
  }
  variants.push_back({"bgraToI420Bt709, plain C", [&] { direct(ColorKernel::kScalar); }, {}, {}});

  // Small areas are timed over many conversions, so the clocks' own cost
  // does not count.
  const int reps = int(std::max<int64_t>(1, 500000 / pixels));
  for (auto& v : variants) v.run();  // warm up caches and threads
  const double start = now(CLOCK_MONOTONIC);
  while (now(CLOCK_MONOTONIC) - start < seconds * 1e9 * double(variants.size()) || variants[0].wall.size() < 5) {
    for (auto& v : variants) {
      const double w0 = now(CLOCK_MONOTONIC), c0 = now(CLOCK_PROCESS_CPUTIME_ID);
      for (int i = 0; i < reps; ++i) v.run();
      v.cpu.push_back((now(CLOCK_PROCESS_CPUTIME_ID) - c0) / double(pixels * reps));
      v.wall.push_back((now(CLOCK_MONOTONIC) - w0) / double(pixels * reps));
    }
  }
  const double base = median(variants[0].cpu);
  for (const auto& v : variants) {
    const std::string what = whole ? "whole frame"
                                   : std::to_string(area.width) + "x" + std::to_string(area.height) + " at " +
                                         std::to_string(area.x) + "," + std::to_string(area.y);
    std::printf("%-10s %-18s %-27s %8.2f %8.2f %9.1f\n", label, what.c_str(), v.name.c_str(), median(v.wall),
                median(v.cpu), base / median(v.cpu));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::printf("fastest kernel here: %s\n", fastestColorKernel() == ColorKernel::kAvx2 ? "avx2" : "plain C");
  std::printf("%-10s %-18s %-27s %8s %8s %9s\n", "frame", "converted", "path", "wall_ns", "cpu_ns", "cpu_gain");
  struct Size {
    const char* label;
    int width, height;
  } sizes[] = {{"1920x1080", 1920, 1080}, {"2880x1800", 2880, 1800}};
  for (const Size& s : sizes) {
    runCase(s.label, s.width, s.height, {0, 0, s.width, s.height}, seconds);
    // A scrolling window, and a typed character with its caret.
    runCase(s.label, s.width, s.height, {333, 211, 960, 540}, seconds);
    runCase(s.label, s.width, s.height, {701, 405, 12, 22}, seconds);
  }
  return 0;
}
