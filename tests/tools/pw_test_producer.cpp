// A screen-cast producer for tests: a PipeWire video source node that sends
// frames of known colours only when the picture changes, and between them
// buffers that carry only cursor metadata (size 0, flagged corrupted, their
// memory painted orange so that a consumer that shows them is caught).
//
//   pw_test_producer --width W --height H --fps N --hold S --colors RRGGBB,...
//                    [--cursor-log FILE] [--cycle 1] [--lose-first 1] [--page 1] [--damage 0]
//                    [--page-full 1] [--buffers N] [--fault skip|under]
//
// The picture: the top-left quadrant has the phase's colour, the bottom-right
// quadrant its inverse, the rest stays grey. Each phase lasts S seconds and
// sends its picture on its first eight ticks; after the last phase the last
// picture stays (with --cycle 1 the phases start over). The cursor (a 16x16
// bitmap, hot spot 3,4, opaque RGBA 20,200,60 with a transparent last column)
// moves on every tick; its first buffer and every 40th carry the bitmap, the
// others only the position. Prints "node <id>" once the node exists; every cursor position is
// appended to the cursor log as "<pts seconds> <x> <y>". With --lose-first 1
// the pictures of the stream's first streaming period are lost (only cursor
// buffers go out), as a compositor that painted before the consumer's buffers
// existed loses them; they go out once the stream has paused and streams again.
// With --page 1 every tick is a new picture instead: the scrolling benchmarks'
// page in a window at (100, 100) on black, one step further each tick; with
// --page-full 1 the window is the whole picture (the page's columns repeated).
// Every picture names where it may differ from the one before in damage
// metadata, as compositors do (the two coloured quadrants, the page's
// window; the whole picture for a phase's first); --damage 0 sends none.
// --buffers N (2 to 8, 4 by default) sets the stream's buffer count.
// Every buffer is numbered (the header's seq). Two faults of compositors
// and of PipeWire, both with damage that names only the top-left quadrant
// although the bottom-right one changes too: --fault skip makes the numbers
// jump by three at each phase's first picture (as if the two buffers that
// changed the bottom-right quadrant went by unseen); --fault under just
// leaves the change out, and sends the phase's picture on every tick.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/scroll_page.h"

namespace {

constexpr int kCursorSize = 16;
constexpr uint32_t kGrey = 0x808080;
constexpr int kPictureRepeats = 8;

struct Producer {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  int width = 640, height = 360, fps = 30;
  double hold = 0.5;
  std::vector<uint32_t> colors{0xff0000};
  FILE* cursorLog = nullptr;
  bool announced = false;
  bool streaming = false;
  long tick = 0;
  int lastPhase = -1;
  int phaseTicks = 0;
  bool cycle = false;
  bool loseFirst = false;
  int streamingPeriods = 0;
  bool page = false;
  bool pageFull = false;
  bool damage = true;
  // The stream's buffers; with 2 the consumer can keep none and copies every frame.
  int buffers = 4;
  std::string fault;  // "", "skip" or "under"
  uint64_t seq = 0;
  std::vector<uint32_t> screen;  // the page mode's picture, 0x00RRGGBB
  int scrolled = 0;
};

// One step of the page in `p.screen`.
void scrollPage(Producer& p) {
  using namespace vireo::bench;
  const int kLeft = p.pageFull ? 0 : 100, kTop = p.pageFull ? 0 : 100;
  if (p.screen.empty()) p.screen.assign(size_t(p.width) * size_t(p.height), 0);
  const int w = p.pageFull ? p.width : std::min(kPageWidth, p.width - kLeft);
  const int h = p.pageFull ? p.height : std::min(kPageHeight, p.height - kTop);
  if (w <= 0 || h <= kPageStep) return;
  uint32_t* origin = p.screen.data() + size_t(kTop) * size_t(p.width) + kLeft;
  for (int y = 0; y + kPageStep < h; ++y) {
    std::memcpy(origin + size_t(y) * size_t(p.width), origin + size_t(y + kPageStep) * size_t(p.width),
                sizeof(uint32_t) * size_t(w));
  }
  for (int y = h - kPageStep; y < h; ++y) {
    uint32_t* row = origin + size_t(y) * size_t(p.width);
    std::fill(row, row + w, kPagePaper);
    // The whole picture repeats the page's columns side by side.
    for (int left = 0; left < w; left += kPageWidth) {
      vireo::bench::forEachWordInStrip(p.scrolled, [&](int x, int width) {
        if (left + x < w) std::fill(row + left + x, row + std::min(left + x + width, w), kPageInk);
      });
    }
  }
  p.scrolled += kPageStep;
}

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void putPixel(uint8_t* p, uint32_t rgb) {
  p[0] = rgb & 0xff;  // BGRx
  p[1] = (rgb >> 8) & 0xff;
  p[2] = (rgb >> 16) & 0xff;
  p[3] = 0xff;
}

void paint(uint8_t* data, int stride, int w, int h, uint32_t color, bool cursorOnly) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t c = kGrey;
      if (cursorOnly) {
        c = 0xff8000;  // orange: no phase colour and no inverse of one
      } else if (x < w / 2 && y < h / 2) {
        c = color;
      } else if (x >= w / 2 && y >= h / 2) {
        c = ~color & 0xffffff;
      }
      putPixel(data + size_t(y) * stride + size_t(x) * 4, c);
    }
  }
}

void writeCursor(Producer& p, spa_buffer* buffer, uint64_t pts) {
  auto* cursor = static_cast<spa_meta_cursor*>(
      spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  if (!cursor) return;
  const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
  const int x = 40 + int(p.tick * 7 % (p.width - 80));
  const int y = 30 + int(p.tick * 3 % (p.height - 60));
  cursor->id = 1;
  cursor->flags = 0;
  cursor->position.x = x;
  cursor->position.y = y;
  cursor->hotspot.x = 3;
  cursor->hotspot.y = 4;
  cursor->bitmap_offset = 0;
  const size_t bitmapBytes = sizeof(spa_meta_bitmap) + kCursorSize * kCursorSize * 4;
  if (p.tick % 40 == 0 && meta->size >= sizeof(spa_meta_cursor) + bitmapBytes) {
    cursor->bitmap_offset = sizeof(spa_meta_cursor);
    auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
    bitmap->format = SPA_VIDEO_FORMAT_RGBA;
    bitmap->size.width = kCursorSize;
    bitmap->size.height = kCursorSize;
    bitmap->stride = kCursorSize * 4;
    bitmap->offset = sizeof(spa_meta_bitmap);
    auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, uint8_t);
    for (int i = 0; i < kCursorSize * kCursorSize; ++i) {
      const bool clear = i % kCursorSize == kCursorSize - 1;
      pixels[i * 4 + 0] = clear ? 0 : 20;
      pixels[i * 4 + 1] = clear ? 0 : 200;
      pixels[i * 4 + 2] = clear ? 0 : 60;
      pixels[i * 4 + 3] = clear ? 0 : 255;
    }
  }
  if (p.cursorLog) {
    std::fprintf(p.cursorLog, "%.6f %d %d\n", double(pts) * 1e-9, x, y);
    std::fflush(p.cursorLog);
  }
}

// Where this picture may differ from the one before.
void writeDamage(const Producer& p, spa_buffer* buffer) {
  const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
  if (!meta) return;
  std::vector<spa_rectangle> rects;
  std::vector<spa_point> at;
  if (p.page && p.pageFull) {
    at = {{0, 0}};
    rects = {{uint32_t(p.width), uint32_t(p.height)}};
  } else if (p.page) {
    at = {{100, 100}};
    rects = {{uint32_t(std::max(0, std::min(vireo::bench::kPageWidth, p.width - 100))),
              uint32_t(std::max(0, std::min(vireo::bench::kPageHeight, p.height - 100)))}};
  } else if (!p.fault.empty()) {
    at = {{0, 0}};
    rects = {{uint32_t(p.width / 2), uint32_t(p.height / 2)}};
  } else if (p.phaseTicks == 1) {
    at = {{0, 0}};
    rects = {{uint32_t(p.width), uint32_t(p.height)}};
  } else {
    at = {{0, 0}, {p.width / 2, p.height / 2}};
    rects = {{uint32_t(p.width / 2), uint32_t(p.height / 2)},
             {uint32_t(p.width - p.width / 2), uint32_t(p.height - p.height / 2)}};
  }
  size_t i = 0;
  spa_meta_region* region;
  spa_meta_for_each(region, meta) {
    if (i < rects.size()) {
      region->region = SPA_REGION(at[i].x, at[i].y, rects[i].width, rects[i].height);
    } else {
      region->region = SPA_REGION(0, 0, 0, 0);  // the end of the list
    }
    ++i;
  }
}

void onProcess(void* data) {
  auto& p = *static_cast<Producer*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p.stream);
  if (!b) return;
  spa_buffer* buffer = b->buffer;
  spa_data& d = buffer->datas[0];
  if (!d.data) {
    pw_stream_queue_buffer(p.stream, b);
    return;
  }
  const uint64_t pts = monotonicNs();
  const long ticksPerPhase = std::max(1L, std::lround(p.hold * p.fps));
  const long n = long(p.colors.size());
  const int phase = int(p.cycle ? p.tick / ticksPerPhase % n : std::min(p.tick / ticksPerPhase, n - 1));
  // A phase's picture goes out on its first eight ticks: the same pixels
  // again must not make new frames, and a consumer that is late for one
  // buffer (PipeWire keeps only the newest) still gets the picture.
  if (phase != p.lastPhase || ticksPerPhase == 1) p.phaseTicks = 0;
  const bool lost = p.loseFirst && p.streamingPeriods < 2;
  const bool frame = (p.page || p.fault == "under" || p.phaseTicks++ < kPictureRepeats) && !lost;
  if (p.fault == "under" && !lost) ++p.phaseTicks;
  if (lost) p.phaseTicks = 0;
  const int stride = p.width * 4;
  if (p.page) {
    scrollPage(p);
    // 0x00RRGGBB little-endian is BGRx.
    std::memcpy(d.data, p.screen.data(), p.screen.size() * sizeof(uint32_t));
  } else {
    paint(static_cast<uint8_t*>(d.data), stride, p.width, p.height, p.colors[size_t(phase)], !frame);
  }
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->pts = int64_t(pts);
    header->flags = 0;  // like mutter: only the chunk says a buffer holds no picture
    if (frame && p.phaseTicks == 1 && p.fault == "skip") p.seq += 2;
    header->seq = p.seq++;
    header->dts_offset = 0;
  }
  writeCursor(p, buffer, pts);
  if (frame) writeDamage(p, buffer);
  d.chunk->offset = 0;
  d.chunk->stride = stride;
  d.chunk->size = frame ? uint32_t(stride * p.height) : 0;
  d.chunk->flags = frame ? 0 : SPA_CHUNK_FLAG_CORRUPTED;
  if (frame && (p.page || p.phaseTicks == 1)) {
    std::fprintf(stdout, "frame %d %06x\n", phase, p.colors[size_t(phase)]);
    std::fflush(stdout);
  }
  p.lastPhase = phase;
  ++p.tick;
  pw_stream_queue_buffer(p.stream, b);
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto& p = *static_cast<Producer*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const int stride = p.width * 4;
  const auto cursorMeta = [](int w, int h) {
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4);
  };
  const spa_pod* params[5];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(p.buffers, 2, p.buffers),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * p.height),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursorMeta(64, 64), cursorMeta(1, 1), cursorMeta(1024, 1024))));
  int n = 3;
  if (p.damage) {
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_region) * 4))));
  }
  pw_stream_update_params(p.stream, params, n);
}

// The buffers are the producer's own memfd memory, as a compositor's are: a
// consumer gets descriptors it maps itself.
void onAddBuffer(void* data, pw_buffer* b) {
  auto& p = *static_cast<Producer*>(data);
  spa_data& d = b->buffer->datas[0];
  if ((d.type & (1u << SPA_DATA_MemFd)) == 0) {
    std::fprintf(stderr, "the consumer takes no memfd buffers\n");
    return;
  }
  const size_t size = size_t(p.width) * 4 * size_t(p.height);
  const int fd = memfd_create("pw_test_producer", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) < 0) return;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return;
  }
  d.type = SPA_DATA_MemFd;
  d.flags = SPA_DATA_FLAG_READWRITE;
  d.fd = fd;
  d.mapoffset = 0;
  d.maxsize = uint32_t(size);
  d.data = mapped;
}

void onRemoveBuffer(void*, pw_buffer* b) {
  spa_data& d = b->buffer->datas[0];
  if (d.type != SPA_DATA_MemFd || !d.data) return;
  munmap(d.data, d.maxsize);
  close(int(d.fd));
  d.data = nullptr;
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& p = *static_cast<Producer*>(data);
  if (!p.announced && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    p.announced = true;
    std::fprintf(stdout, "node %u\n", pw_stream_get_node_id(p.stream));
    std::fflush(stdout);
  }
  if (state == PW_STREAM_STATE_STREAMING && !p.streaming) ++p.streamingPeriods;
  p.streaming = state == PW_STREAM_STATE_STREAMING;
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "stream error: %s\n", error ? error : "");
    pw_main_loop_quit(p.loop);
  }
}

void onTimer(void* data, uint64_t) {
  auto& p = *static_cast<Producer*>(data);
  if (p.streaming) pw_stream_trigger_process(p.stream);
}

uint32_t parseColor(const std::string& text) { return uint32_t(std::strtoul(text.c_str(), nullptr, 16)); }

}  // namespace

int main(int argc, char** argv) {
  Producer p;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--width") p.width = std::atoi(value.c_str());
    if (key == "--height") p.height = std::atoi(value.c_str());
    if (key == "--fps") p.fps = std::atoi(value.c_str());
    if (key == "--hold") p.hold = std::atof(value.c_str());
    if (key == "--cycle") p.cycle = value == "1";
    if (key == "--lose-first") p.loseFirst = value == "1";
    if (key == "--page") p.page = value == "1";
    if (key == "--page-full") p.pageFull = value == "1";
    if (key == "--damage") p.damage = value == "1";
    if (key == "--buffers") p.buffers = std::max(2, std::atoi(value.c_str()));
    if (key == "--fault") p.fault = value;
    if (key == "--cursor-log") p.cursorLog = std::fopen(value.c_str(), "w");
    if (key == "--colors") {
      p.colors.clear();
      size_t start = 0;
      while (start <= value.size()) {
        const size_t comma = value.find(',', start);
        p.colors.push_back(parseColor(value.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  pw_init(&argc, &argv);
  p.loop = pw_main_loop_new(nullptr);
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.process = onProcess;
  events.param_changed = onParamChanged;
  events.state_changed = onStateChanged;
  events.add_buffer = onAddBuffer;
  events.remove_buffer = onRemoveBuffer;
  p.stream = pw_stream_new_simple(pw_main_loop_get_loop(p.loop), "vireo-test-producer",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen",
                                                    nullptr),
                                  &events, &p);
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_rectangle size = SPA_RECTANGLE(uint32_t(p.width), uint32_t(p.height));
  const spa_fraction rate = SPA_FRACTION(0, 1);
  const spa_fraction maxRate = SPA_FRACTION(uint32_t(p.fps), 1);
  const spa_fraction minRate = SPA_FRACTION(1, 1);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)))};
  pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
                    params, 1);
  p.timer = pw_loop_add_timer(pw_main_loop_get_loop(p.loop), onTimer, &p);
  timespec interval{0, long(1000000000 / std::max(1, p.fps))};
  timespec first{0, 1};
  pw_loop_update_timer(pw_main_loop_get_loop(p.loop), p.timer, &first, &interval, false);
  pw_main_loop_run(p.loop);
  pw_stream_destroy(p.stream);
  pw_main_loop_destroy(p.loop);
  return 0;
}
