#include "platform/wayland/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/wayland/damage_trust.h"

namespace vireo {
namespace {

constexpr int kCursorBitmapMax = 1024;  // mutter drops the cursor when the room is smaller
constexpr int kDamageRegions = 16;
constexpr int kStartTimeoutSeconds = 5;
constexpr int kFirstBufferWaitMs = 500;
// A producer that missed the first picture (mutter 43 when its first paint
// comes before the buffers exist) sends none until the screen changes. A
// stream paused and resumed makes it paint again.
constexpr int kFirstFrameNudgeMs = 1000;
constexpr int kNudgePauseMs = 100;
constexpr int kFirstFrameNudges = 4;
// Presentation times further than this from the arrival time are not trusted.
constexpr double kPtsTolerance = 1.0;
// Buffers always left to the producer while the consumer keeps frames.
constexpr size_t kProducerReserve = 2;

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// VIREO_PIPEWIRE_STATS names a file that gets one line per stream at its
// end ("buffers N frames M pictures P kept K pool B nudges U damaged D gaps G"):
// what the producer delivered (buffers; those with pixels; those whose pixels
// were new to the consumer), how many frames went on without a copy, the
// producer's buffer count, how often it was asked again for a first picture,
// how many frames went on with the producer's damage, and how often its
// buffer numbers showed buffers that went by unseen.
struct StreamStats {
  uint64_t buffers = 0;
  uint64_t frames = 0;
  uint64_t pictures = 0;
  uint64_t kept = 0;
  size_t pool = 0;
  int nudges = 0;
  uint64_t damaged = 0;
  uint64_t gaps = 0;
};

void appendStats(const StreamStats& s) {
  const char* path = std::getenv("VIREO_PIPEWIRE_STATS");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "buffers %llu frames %llu pictures %llu kept %llu pool %zu nudges %d damaged %llu gaps %llu\n",
                 static_cast<unsigned long long>(s.buffers), static_cast<unsigned long long>(s.frames),
                 static_cast<unsigned long long>(s.pictures), static_cast<unsigned long long>(s.kept), s.pool,
                 s.nudges, static_cast<unsigned long long>(s.damaged), static_cast<unsigned long long>(s.gaps));
    std::fclose(f);
  }
}

size_t cursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4;
}

// A producer buffer's memory, mapped here rather than by PipeWire so that a
// kept frame stays readable after the stream drops the buffer (a stop, a
// new format) until its last holder lets go.
struct Mapping {
  void* base = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (base != MAP_FAILED) munmap(base, size);
  }
};

// Buffers whose frames consumers keep come back here from any thread, and go
// back to the producer on the loop thread.
struct KeptBuffers {
  std::mutex mutex;
  bool open = true;
  pw_loop* loop = nullptr;
  spa_source* wake = nullptr;
  std::vector<std::pair<pw_buffer*, uint64_t>> returned;

  void giveBack(pw_buffer* buffer, uint64_t generation) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!open) return;
    returned.emplace_back(buffer, generation);
    pw_loop_signal_event(loop, wake);
  }
};

}  // namespace

struct PipeWireStream::State {
  Handlers handlers;
  uint32_t nodeId = 0;
  int maxFps = 60;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  spa_source* nudgeTimer = nullptr;
  std::shared_ptr<KeptBuffers> kept = std::make_shared<KeptBuffers>();
  bool loopRunning = false;

  // The loop thread's: the producer's buffers and their memory, and how many
  // consumers keep.
  struct Buffer {
    uint64_t generation = 0;
    std::shared_ptr<Mapping> mapping;  // null when PipeWire gave a pointer
    const uint8_t* data = nullptr;
  };
  std::unordered_map<pw_buffer*, Buffer> bufferMemory;
  uint64_t generations = 0;
  size_t keptCount = 0;

  // On the loop thread (or with the loop locked).
  bool negotiated = false;
  bool firstBuffer = false;
  pw_stream_state streamState = PW_STREAM_STATE_UNCONNECTED;
  // For benchmarks; a frame also ends the nudges.
  StreamStats stats;
  bool ended = false;
  std::string failure;
  int width = 0;
  int height = 0;
  double lastPts = 0;
  bool nudgePaused = false;
  // The producer's damage since the last frame handed on (buffer
  // coordinates); nothing once a buffer came without it or buffers went by
  // unseen.
  std::optional<std::vector<DamageRect>> damage;
  BufferSequence sequence;

  void addDamage(const spa_buffer* buffer) {
    if (!damage) return;
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    if (!meta) {
      damage.reset();
      return;
    }
    size_t regions = 0;
    spa_meta_region* region;
    spa_meta_for_each(region, meta) {
      if (!spa_meta_region_is_valid(region)) break;
      damage->push_back({region->region.position.x, region->region.position.y, int(region->region.size.width),
                         int(region->region.size.height)});
      ++regions;
    }
    // No region at all tells nothing (some producers send that when they
    // do not track damage).
    if (regions == 0) damage.reset();
  }

  void armNudge(int ms) {
    timespec value{ms / 1000, long(ms % 1000) * 1000000L};
    timespec none{0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), nudgeTimer, &value, &none, false);
  }

  // On the loop thread, while no frame has come.
  void onNudge() {
    if (nudgePaused) {
      nudgePaused = false;
      pw_stream_set_active(stream, true);
      if (stats.nudges < kFirstFrameNudges) armNudge(kFirstFrameNudgeMs);
      return;
    }
    if (ended || stats.frames > 0) return;
    ++stats.nudges;
    nudgePaused = true;
    pw_stream_set_active(stream, false);
    armNudge(kNudgePauseMs);
  }

  void end(const std::string& why) {
    if (ended) return;
    ended = true;
    failure = why;
    pw_thread_loop_signal(loop, false);
    if (handlers.onEnd) handlers.onEnd(why);
  }

  // When the stream's format is known: what the buffers must carry.
  void onParamChanged(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    width = int(info.size.width);
    height = int(info.size.height);
    damage.reset();  // a new format: the next frame counts as new everywhere
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[5];
    int n = 0;
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[n++] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[n++] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64, 64)), int(cursorMetaSize(1, 1)),
                                 int(cursorMetaSize(kCursorBitmapMax, kCursorBitmapMax)))));
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRegions), int(sizeof(spa_meta_region)),
                                 int(sizeof(spa_meta_region) * kDamageRegions))));
    pw_stream_update_params(stream, params, n);
    if (!negotiated && nudgeTimer) armNudge(kFirstFrameNudgeMs);
    negotiated = true;
    pw_thread_loop_signal(loop, false);
  }

  double presentationTime(const spa_buffer* buffer) {
    // The producer's time is CLOCK_MONOTONIC, the host clock, when it is sane;
    // otherwise the arrival time stands in. Never earlier than the last one.
    const double now = hostTimeNow();
    double t = now;
    auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && header->pts > 0) {
      const double pts = double(header->pts) * 1e-9;
      if (std::fabs(pts - now) < kPtsTolerance) t = pts;
    }
    t = std::max(t, lastPts);
    lastPts = t;
    return t;
  }

  void onAddBuffer(pw_buffer* b) {
    Buffer entry;
    entry.generation = ++generations;
    spa_data& d = b->buffer->datas[0];
    if (b->buffer->n_datas >= 1 && d.type == SPA_DATA_MemFd && d.fd >= 0) {
      auto mapping = std::make_shared<Mapping>();
      mapping->size = size_t(d.mapoffset) + d.maxsize;
      mapping->base = mmap(nullptr, mapping->size, PROT_READ, MAP_SHARED, int(d.fd), 0);
      if (mapping->base != MAP_FAILED) {
        entry.data = static_cast<const uint8_t*>(mapping->base) + d.mapoffset;
        entry.mapping = std::move(mapping);
      }
    } else if (b->buffer->n_datas >= 1 && d.type == SPA_DATA_MemPtr) {
      entry.data = static_cast<const uint8_t*>(d.data);
    }
    bufferMemory[b] = std::move(entry);
    stats.pool = std::max(stats.pool, bufferMemory.size());
  }

  void onRemoveBuffer(pw_buffer* b) { bufferMemory.erase(b); }

  // Kept buffers given back: to the producer, unless the stream dropped them.
  void onGivenBack() {
    std::vector<std::pair<pw_buffer*, uint64_t>> returned;
    {
      std::lock_guard<std::mutex> guard(kept->mutex);
      returned.swap(kept->returned);
    }
    for (const auto& [b, generation] : returned) {
      --keptCount;
      auto it = bufferMemory.find(b);
      if (it != bufferMemory.end() && it->second.generation == generation) pw_stream_queue_buffer(stream, b);
    }
  }

  const uint8_t* memoryOf(pw_buffer* b) const {
    auto it = bufferMemory.find(b);
    return it == bufferMemory.end() ? nullptr : it->second.data;
  }

  // A buffer with new pixels: not flagged corrupted, not empty, sane stride.
  bool isFrame(pw_buffer* b) const {
    const spa_buffer* buffer = b->buffer;
    if (buffer->n_datas < 1 || !memoryOf(b) || !buffer->datas[0].chunk) return false;
    const spa_chunk* chunk = buffer->datas[0].chunk;
    if (chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return false;
    return width > 0 && height > 0;
  }

  void readCursor(const spa_buffer* buffer) {
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (!meta || !meta->data) return;
    if (auto cursor = parseCursorMetadata(meta->data, meta->size); cursor && handlers.onCursor) handlers.onCursor(*cursor);
  }

  // Hands the frame on; true when the consumer keeps the buffer.
  bool deliverFrame(pw_buffer* b) {
    spa_buffer* buffer = b->buffer;
    const spa_data& data = buffer->datas[0];
    const spa_chunk* chunk = data.chunk;
    const size_t stride = chunk->stride > 0 ? size_t(chunk->stride) : size_t(width) * 4;
    if (stride < size_t(width) * 4) return false;
    int x = 0, y = 0, w = width, h = height;
    auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (crop && spa_meta_region_is_valid(crop) && crop->region.position.x >= 0 && crop->region.position.y >= 0 &&
        crop->region.position.x + int64_t(crop->region.size.width) <= width &&
        crop->region.position.y + int64_t(crop->region.size.height) <= height) {
      x = crop->region.position.x;
      y = crop->region.position.y;
      w = int(crop->region.size.width);
      h = int(crop->region.size.height);
    }
    const size_t offset = std::min<size_t>(chunk->offset, data.maxsize);
    const size_t first = offset + size_t(y) * stride + size_t(x) * 4;
    if (first + stride * size_t(h - 1) + size_t(w) * 4 > data.maxsize) return false;
    const Buffer& memory = bufferMemory.at(b);
    StreamFrameView view;
    view.pixels = memory.data + first;
    view.width = w;
    view.height = h;
    view.stride = stride;
    view.presentationTime = presentationTime(buffer);
    if (damage) {
      ++stats.damaged;
      view.damage.emplace();
      for (const DamageRect& r : *damage) view.damage->push_back({r.x - x, r.y - y, r.width, r.height});
    }
    damage.emplace();  // the next frame's damage counts from this one
    bool keeps = false;
    view.keep = [&]() -> std::shared_ptr<void> {
      // Our own mapping only, and never so many that the producer starves.
      if (keeps || !memory.mapping || keptCount + kProducerReserve >= bufferMemory.size()) return nullptr;
      keeps = true;
      ++keptCount;
      ++stats.kept;
      return std::shared_ptr<void>(memory.mapping.get(),
                                   [kept = kept, mapping = memory.mapping, b, generation = memory.generation](void*) {
                                     kept->giveBack(b, generation);
                                   });
    };
    if (handlers.onFrame && handlers.onFrame(view)) ++stats.pictures;
    return keeps;
  }

  void onProcess() {
    // Every queued buffer is taken now and all but the newest frame go back at
    // once: a producer with a small pool stalls while a consumer holds two.
    if (!firstBuffer) {
      firstBuffer = true;
      pw_thread_loop_signal(loop, false);
    }
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
      ++stats.buffers;
      auto* header =
          static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
      if (!sequence.follows(header ? std::optional<uint64_t>(header->seq) : std::nullopt)) {
        // The changes of the buffers missed are not in the damage of those that follow.
        ++stats.gaps;
        damage.reset();
      }
      readCursor(b->buffer);
      if (isFrame(b)) {
        ++stats.frames;
        addDamage(b->buffer);
        if (newest) pw_stream_queue_buffer(stream, newest);
        newest = b;
      } else {
        pw_stream_queue_buffer(stream, b);
      }
    }
    if (!newest) return;
    if (!deliverFrame(newest)) pw_stream_queue_buffer(stream, newest);
  }
};

namespace {

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<PipeWireStream::State*>(data);
    s->streamState = state;
    if (state == PW_STREAM_STATE_ERROR) s->end("PipeWire stream error: " + std::string(error ? error : "unknown"));
    if (state == PW_STREAM_STATE_UNCONNECTED && s->negotiated) s->end("the PipeWire stream was disconnected");
  };
  e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    static_cast<PipeWireStream::State*>(data)->onParamChanged(id, param);
  };
  e.process = [](void* data) { static_cast<PipeWireStream::State*>(data)->onProcess(); };
  e.add_buffer = [](void* data, pw_buffer* b) { static_cast<PipeWireStream::State*>(data)->onAddBuffer(b); };
  e.remove_buffer = [](void* data, pw_buffer* b) { static_cast<PipeWireStream::State*>(data)->onRemoveBuffer(b); };
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = [](void* data, uint32_t id, int, int res, const char* message) {
    auto* s = static_cast<PipeWireStream::State*>(data);
    // Errors about other objects (a stream link that failed) show up on the stream.
    if (id == PW_ID_CORE) {
      s->end(res == -EPIPE ? "the connection to PipeWire was lost"
                           : "PipeWire error: " + std::string(message ? message : spa_strerror(res)));
    }
  };
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global_remove = [](void* data, uint32_t id) {
    auto* s = static_cast<PipeWireStream::State*>(data);
    // The producer going away only pauses the stream: its node's removal is the sign.
    if (id == s->nodeId) s->end("the screen-cast stream was removed");
  };
  return e;
}();

}  // namespace

PipeWireStream::PipeWireStream() : state_(std::make_unique<State>()) {}

PipeWireStream::~PipeWireStream() { stop(); }

std::optional<std::string> PipeWireStream::start(int fd, uint32_t nodeId, int maxFps, Handlers handlers) {
  initPipeWire();
  State& s = *state_;
  s.handlers = std::move(handlers);
  s.nodeId = nodeId;
  s.maxFps = std::max(1, maxFps);
  s.loop = pw_thread_loop_new("vireo-pipewire", nullptr);
  if (!s.loop) {
    if (fd >= 0) close(fd);
    return "can't create a PipeWire loop";
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) {
    if (fd >= 0) close(fd);
    return "can't create a PipeWire context";
  }
  if (pw_thread_loop_start(s.loop) < 0) {
    if (fd >= 0) close(fd);
    return "can't start the PipeWire loop";
  }
  s.loopRunning = true;
  pw_thread_loop_lock(s.loop);
  s.core = fd >= 0 ? pw_context_connect_fd(s.context, fd, nullptr, 0) : pw_context_connect(s.context, nullptr, 0);
  if (!s.core) {
    const int error = errno;
    pw_thread_loop_unlock(s.loop);
    return "can't connect to PipeWire: " + std::string(std::strerror(error));
  }
  pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(s.registry, &s.registryListener, &kRegistryEvents, &s);

  s.stream = pw_stream_new(s.core, "vireo screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s.stream) {
    pw_thread_loop_unlock(s.loop);
    return "can't create a PipeWire stream";
  }
  pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
  s.nudgeTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(s.loop), [](void* data, uint64_t) { static_cast<State*>(data)->onNudge(); }, &s);
  s.kept->loop = pw_thread_loop_get_loop(s.loop);
  s.kept->wake = pw_loop_add_event(
      s.kept->loop, [](void* data, uint64_t) { static_cast<State*>(data)->onGivenBack(); }, &s);

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080);
  const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
  const spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
  const spa_fraction fps = SPA_FRACTION(uint32_t(s.maxFps), 1);
  const spa_fraction noRate = SPA_FRACTION(0, 1);
  const spa_fraction oneRate = SPA_FRACTION(1, 1);
  const spa_fraction maxRate = SPA_FRACTION(360, 1);
  // A range of rates: producers that insist on one still match; maxFramerate
  // lets the compositor throttle to what is recorded.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&noRate, &noRate, &maxRate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&fps, &oneRate, &fps)))};
  int r = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, nodeId,
                            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
  if (r < 0) {
    pw_thread_loop_unlock(s.loop);
    return "can't connect the PipeWire stream: " + std::string(spa_strerror(r));
  }
  timespec deadline{};
  pw_thread_loop_get_time(s.loop, &deadline, int64_t(kStartTimeoutSeconds) * SPA_NSEC_PER_SEC);
  while (!s.negotiated && !s.ended) {
    if (pw_thread_loop_timed_wait_full(s.loop, &deadline) < 0) break;
  }
  // The first buffer carries the pointer's position: a start that waits a
  // moment for it has the cursor from its first sample on. A still screen
  // may send nothing for a while, which is no error.
  timespec firstDeadline{};
  pw_thread_loop_get_time(s.loop, &firstDeadline, int64_t(kFirstBufferWaitMs) * SPA_NSEC_PER_MSEC);
  while (s.negotiated && !s.firstBuffer && !s.ended) {
    if (pw_thread_loop_timed_wait_full(s.loop, &firstDeadline) < 0) break;
  }
  std::optional<std::string> error;
  if (s.ended) {
    error = s.failure;
  } else if (!s.negotiated && s.streamState == PW_STREAM_STATE_PAUSED) {
    // The node exists but nothing linked it to the producer: the session
    // manager's job. Waiting longer would wait forever.
    error = "the screen-cast stream was never linked to its producer (is a PipeWire session manager such as "
            "WirePlumber running?)";
  } else if (!s.negotiated) {
    error = "PipeWire did not deliver the screen-cast stream";
  }
  pw_thread_loop_unlock(s.loop);
  return error;
}

void PipeWireStream::stop() {
  State& s = *state_;
  // Stopped without the lock held, before anything it uses goes away.
  if (s.loopRunning) {
    pw_thread_loop_stop(s.loop);
    appendStats(s.stats);  // the loop no longer counts
  }
  s.loopRunning = false;
  {
    // Frames still kept after this go back to nobody.
    std::lock_guard<std::mutex> guard(s.kept->mutex);
    s.kept->open = false;
  }
  if (s.kept->wake) {
    pw_loop_destroy_source(s.kept->loop, s.kept->wake);
    s.kept->wake = nullptr;
  }
  if (s.nudgeTimer) {
    pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.nudgeTimer);
    s.nudgeTimer = nullptr;
  }
  if (s.stream) {
    spa_hook_remove(&s.streamListener);
    pw_stream_disconnect(s.stream);
    pw_stream_destroy(s.stream);
    s.stream = nullptr;
  }
  s.bufferMemory.clear();
  if (s.registry) {
    spa_hook_remove(&s.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
    s.registry = nullptr;
  }
  if (s.core) {
    spa_hook_remove(&s.coreListener);
    pw_core_disconnect(s.core);
    s.core = nullptr;
  }
  if (s.context) {
    pw_context_destroy(s.context);
    s.context = nullptr;
  }
  if (s.loop) {
    pw_thread_loop_destroy(s.loop);
    s.loop = nullptr;
  }
}

}  // namespace vireo
