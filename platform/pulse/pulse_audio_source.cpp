/*
 * Records a PulseAudio source as interleaved float PCM and hands each chunk on with a start time
 * in sample ticks. start brings up a threaded main loop, connects, finds the device and waits for
 * the stream, with one deadline over all of it. From then on PulseAudio's callbacks run on the
 * loop's thread, and readLocked passes buffers to the handler. The loop's lock guards the shared
 * state, and callbacks already hold it when they run. A break while recording reaches the failure
 * handler once; stop releases stream, context and loop in that order.
 */
#include "platform/pulse/pulse_audio_source.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace vireo {

AudioBufferClock::AudioBufferClock(int sampleRate, double maxDrift)
    : sampleRate_(sampleRate), maxDrift_(maxDrift) {}

// Turns jittery measured times into a steady count of frames. At 48000 Hz with a limit of 0.020 s
// (960 ticks), a count at 48480 and a buffer measured at 1.000 s (tick 48000) differ by 480 ticks,
// so the buffer starts at 48480. If the count lags by more than 960 ticks it jumps to the measured
// tick; if it leads by more, frames are cut from the front, so an anchored count does not step
// back.
AudioBufferClock::Placement AudioBufferClock::place(double measuredStart, int64_t frames) {
  const int64_t measuredTick = std::llround(measuredStart * sampleRate_);
  const int64_t ahead = nextTick_ - measuredTick;  // > 0: the count runs ahead
  const double drift = std::fabs(static_cast<double>(ahead)) / sampleRate_;
  Placement placement;
  if (!anchored_ || (ahead < 0 && drift > maxDrift_)) {
    nextTick_ = measuredTick;
    anchored_ = true;
    ++anchors_;
  } else if (drift > maxDrift_) {
    // These frames were sampled before the count's position: leave them out.
    placement.skip = std::min(ahead, frames);
  }
  placement.start = MediaTime{nextTick_, sampleRate_};
  // Only kept frames advance the count. With a lead of 1440 ticks and a buffer of 480 frames, all
  // 480 are skipped and the count stays put, so the next buffer finds a smaller lead.
  nextTick_ += frames - placement.skip;
  return placement;
}

namespace {

// Long enough for a busy server, short enough that a hung one cannot hold up
// a recording's start.
constexpr pa_usec_t kStartTimeout = 5 * PA_USEC_PER_SEC;
// Small fragments keep the delivery latency near 10 ms.
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
// Beyond this the frame count is re-anchored to the measured time; below it
// the measured time is taken as jitter.
constexpr double kMaxDrift = 0.020;

struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextDeleter {
  void operator()(pa_context* context) const {
    // The callback goes first, because disconnecting changes the state and would otherwise call
    // into an object that is being torn down.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamDeleter {
  void operator()(pa_stream* stream) const {
    // As with the context, no callback may reach the source once its stream is being released.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream, nullptr, nullptr);
    pa_stream_state_t state = pa_stream_get_state(stream);
    // A stream that failed or ended has nothing left to disconnect and is only unreferenced.
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct ProplistDeleter {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
struct OperationDeleter {
  void operator()(pa_operation* op) const {
    // Cancelling keeps a late reply from calling back. The lookups hand out pointers to locals of
    // connectLocked, which are gone once a timeout has made it return.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

// A time event on the main loop; freed with the loop's lock held.
class TimeEvent {
 public:
  TimeEvent(pa_mainloop_api* api, pa_time_event* event) : api_(api), event_(event) {}
  ~TimeEvent() {
    if (event_) api_->time_free(event_);
  }
  TimeEvent(const TimeEvent&) = delete;
  TimeEvent& operator=(const TimeEvent&) = delete;

 private:
  pa_mainloop_api* api_;
  pa_time_event* event_;
};

// Holds the main loop's lock for a scope. The loop thread runs callbacks under the same lock, so
// none runs meanwhile, except during pa_threaded_mainloop_wait, which releases it.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

std::string noServerText(int error) {
  const char* server = std::getenv("PULSE_SERVER");
  std::string where = server && *server ? std::string("PULSE_SERVER is \"") + server + "\""
                                        : std::string("the default server");
  return std::string("no PulseAudio server: ") + pa_strerror(error) + " (" + where +
         "); start PulseAudio or PipeWire's PulseAudio server, or point PULSE_SERVER at it";
}

// The phase goes from idle through starting to recording or failed, and stop sets stopped from any
// of them. start accepts only idle, so an object records at most once. Methods ending in Locked
// expect the loop's lock to be held, either by a MainloopLock or because a callback is running;
// teardown needs it free.
class LinuxPulseAudioSource final : public PulseAudioSource {
 public:
  explicit LinuxPulseAudioSource(Options options)
      : options_(std::move(options)), clock_(options_.sampleRate, kMaxDrift) {}
  ~LinuxPulseAudioSource() override { stop(); }

  std::optional<std::string> start(BufferHandler onBuffer, FailureHandler onFailure) override;
  void stop() override;

 private:
  enum class Phase { idle, starting, recording, failed, stopped };

  std::optional<std::string> connectLocked();
  std::optional<std::string> startStreamLocked(const std::string& device);
  // Waits on the loop (lock held) until `done` holds, the deadline passes or
  // the connection breaks; true when `done` holds.
  template <typename Done>
  bool waitLocked(Done done);
  bool awaitLocked(pa_operation* op);
  // The 0 lets the calling callback return without waiting for the woken thread to accept the
  // signal.
  void signal() { pa_threaded_mainloop_signal(loop_.get(), 0); }
  void failLocked(const std::string& text);
  void readLocked(pa_stream* stream);
  void discontinuity();
  void teardown();

  Options options_;
  AudioBufferClock clock_;
  // A stream needs its context and a context needs its loop. Members are destroyed in reverse
  // order, so this order of declaration matches the one teardown uses.
  std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> loop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
  std::unique_ptr<pa_stream, StreamDeleter> stream_;
  BufferHandler onBuffer_;
  FailureHandler onFailure_;
  // Guarded by the main loop's lock once the loop runs.
  Phase phase_ = Phase::idle;
  // Set by the deadline in start and not cleared again, so once it is true each later wait that
  // isn't already satisfied gives up at once.
  bool timedOut_ = false;
  std::string device_;  // the source's name for messages; empty = the default source
};

template <typename Done>
bool LinuxPulseAudioSource::waitLocked(Done done) {
  for (;;) {
    // Tested before the deadline, so a reply that came in together with the timeout still counts.
    if (done()) return true;
    if (timedOut_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return false;
    // Several callbacks share one signal, so waking up says only that something may have changed,
    // and the conditions are tested again.
    pa_threaded_mainloop_wait(loop_.get());
  }
}

// Takes over the caller's reference to the operation. A null operation, which PulseAudio returns
// when it can't issue the request, counts as a failure, and so does one that was cancelled.
bool LinuxPulseAudioSource::awaitLocked(pa_operation* raw) {
  if (!raw) return false;
  OperationPtr op(raw);
  return waitLocked([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; }) &&
         pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
}

std::optional<std::string> LinuxPulseAudioSource::start(BufferHandler onBuffer,
                                                        FailureHandler onFailure) {
  if (phase_ != Phase::idle) return "the audio source was already started";
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(options_.sampleRate),
                      static_cast<uint8_t>(options_.channels)};
  // The channel count is checked as an int as well, because the cast to uint8_t can hide a bad
  // value: 258 channels would become 2 and pass pa_sample_spec_valid.
  if (options_.sampleRate <= 0 || options_.channels <= 0 || options_.channels > static_cast<int>(PA_CHANNELS_MAX) ||
      !pa_sample_spec_valid(&spec)) {
    return "unsupported audio format: " + std::to_string(options_.sampleRate) + " Hz, " +
           std::to_string(options_.channels) + " channels";
  }

  loop_.reset(pa_threaded_mainloop_new());
  if (!loop_) return std::string("can't create the PulseAudio main loop");
  std::unique_ptr<pa_proplist, ProplistDeleter> props(pa_proplist_new());
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "vireo");
  context_.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_.get()), "vireo",
                                              props.get()));
  if (!context_) {
    teardown();
    return std::string("can't create a PulseAudio context");
  }
  // Stored before the loop thread starts, so its callbacks can read them without a race.
  onBuffer_ = std::move(onBuffer);
  onFailure_ = std::move(onFailure);
  pa_context_set_state_callback(
      context_.get(),
      [](pa_context* context, void* self) {
        auto* me = static_cast<LinuxPulseAudioSource*>(self);
        // A connection lost while starting is left to waitLocked: start then returns the text
        // itself, and the failure handler is not called.
        if (me->phase_ == Phase::recording && pa_context_get_state(context) == PA_CONTEXT_FAILED) {
          me->failLocked(std::string("lost the PulseAudio server while recording: ") +
                         pa_strerror(pa_context_errno(context)));
        }
        me->signal();
      },
      this);
  // No autospawn: a recorder must not start a sound server behind the user's back.
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The text is made first, since teardown releases the context that holds the error.
    std::string text = noServerText(pa_context_errno(context_.get()));
    teardown();
    return text;
  }
  if (pa_threaded_mainloop_start(loop_.get()) < 0) {
    teardown();
    return std::string("can't start the PulseAudio main loop");
  }

  std::optional<std::string> error;
  {
    MainloopLock lock(loop_.get());
    phase_ = Phase::starting;
    // One deadline covers connecting, the lookups and the stream's start together. It is declared
    // after the lock and so destroyed before it, which frees the event with the lock still held.
    TimeEvent deadline(
        pa_threaded_mainloop_get_api(loop_.get()),
        pa_context_rttime_new(
            context_.get(), pa_rtclock_now() + kStartTimeout,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
              auto* me = static_cast<LinuxPulseAudioSource*>(self);
              me->timedOut_ = true;
              me->signal();
            },
            this));
    error = connectLocked();
    // Set before the lock is released, so a break that follows is seen as one during recording and
    // goes to the failure handler.
    phase_ = error ? Phase::failed : Phase::recording;
  }
  // This stays outside the block above, because stopping the loop joins its thread and must not be
  // done while holding its lock.
  if (error) teardown();
  return error;
}

std::optional<std::string> LinuxPulseAudioSource::connectLocked() {
  pa_context* context = context_.get();
  // The result isn't needed here: the context's state and timedOut_ tell the outcomes apart below.
  waitLocked([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (timedOut_) {
      return std::string("the PulseAudio server did not answer within 5 s; it may be hung "
                         "(restart PulseAudio or PipeWire's PulseAudio server)");
    }
    return noServerText(pa_context_errno(context));
  }
  auto lookupFailed = [&](const char* what) -> std::string {
    if (timedOut_) return std::string("the PulseAudio server did not answer within 5 s");
    return std::string("can't ") + what + ": " + pa_strerror(pa_context_errno(context));
  };

  std::string device;
  if (options_.monitorOfDefaultSink) {
    // The server's default sink, then that sink's monitor source (the source
    // that records what is played into it), by the sink's own record of it.
    struct Lookup {
      LinuxPulseAudioSource* self;
      std::string name;
      bool found = false;
    } sink{this, {}}, monitor{this, {}};
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* lookup = static_cast<Lookup*>(data);
          // The info is valid only during the callback, so the name is copied out.
          if (info && info->default_sink_name) lookup->name = info->default_sink_name;
          lookup->self->signal();
        },
        &sink);
    if (!awaitLocked(op)) return lookupFailed("ask the PulseAudio server for its default output");
    if (sink.name.empty()) {
      return std::string("no default audio output to record system audio from "
                         "(the PulseAudio server has no default sink)");
    }
    op = pa_context_get_sink_info_by_name(
        context, sink.name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* lookup = static_cast<Lookup*>(data);
          // With eol 0 the callback carries an entry; a positive value ends the list and a
          // negative one reports an error.
          if (eol == 0 && info) {
            lookup->found = true;
            if (info->monitor_source_name) lookup->name = info->monitor_source_name;
          }
          lookup->self->signal();
        },
        &monitor);
    // An unknown name ends the lookup without an entry, so found decides and not the result of the
    // wait.
    awaitLocked(op);
    if (timedOut_) return lookupFailed("look up the default output");
    if (!monitor.found) {
      return "the default audio output \"" + sink.name + "\" went away before recording started";
    }
    // When the sink's record names no monitor, PulseAudio's usual naming is used: a sink
    // "speakers" gives "speakers.monitor".
    device = monitor.name.empty() ? sink.name + ".monitor" : monitor.name;
  } else if (options_.sourceName) {
    struct Lookup {
      LinuxPulseAudioSource* self;
      bool found = false;
    } source{this};
    pa_operation* op = pa_context_get_source_info_by_name(
        context, options_.sourceName->c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* lookup = static_cast<Lookup*>(data);
          if (eol == 0 && info) lookup->found = true;
          lookup->self->signal();
        },
        &source);
    awaitLocked(op);
    if (timedOut_) return lookupFailed("look up the audio source");
    if (!source.found) return "no audio source named \"" + *options_.sourceName + "\"";
    device = *options_.sourceName;
  }
  // The default source is left to the server (no device name), so the
  // stream follows it when the user picks another default.
  return startStreamLocked(device);
}

std::optional<std::string> LinuxPulseAudioSource::startStreamLocked(const std::string& device) {
  device_ = device;
  pa_context* context = context_.get();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(options_.sampleRate),
                      static_cast<uint8_t>(options_.channels)};
  pa_channel_map map;
  // init_auto fails for channel counts without a standard layout; init_extend then fills the
  // remaining channels with auxiliary positions.
  if (!pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  std::unique_ptr<pa_proplist, ProplistDeleter> props(pa_proplist_new());
  pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "production");
  stream_.reset(pa_stream_new_with_proplist(context, options_.streamName.c_str(), &spec, &map,
                                            props.get()));
  if (!stream_) {
    return std::string("can't create an audio stream: ") + pa_strerror(pa_context_errno(context));
  }
  pa_stream* stream = stream_.get();
  pa_stream_set_state_callback(
      stream,
      [](pa_stream* s, void* self) {
        auto* me = static_cast<LinuxPulseAudioSource*>(self);
        pa_stream_state_t state = pa_stream_get_state(s);
        if (me->phase_ == Phase::recording &&
            (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
          pa_context* c = pa_stream_get_context(s);
          // A lost connection ends its streams too, so the context's state decides which of the
          // two causes is reported. The context's own callback may see the same loss; failLocked
          // lets only the first report through.
          if (c && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
            me->failLocked(std::string("lost the PulseAudio server while recording: ") +
                           pa_strerror(pa_context_errno(c)));
          } else {
            std::string name = me->device_.empty() ? std::string("the default audio source")
                                                   : "the audio source \"" + me->device_ + "\"";
            me->failLocked("recording from " + name + " ended: it was removed or the server " +
                           "closed the stream");
          }
        }
        me->signal();
      },
      this);
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* s, size_t, void* self) { static_cast<LinuxPulseAudioSource*>(self)->readLocked(s); },
      this);
  // A suspended, resumed or moved source keeps recording; only the sample
  // count loses its anchor, since time passes without samples or the latency
  // changes.
  auto discontinuity = [](pa_stream*, void* self) {
    static_cast<LinuxPulseAudioSource*>(self)->discontinuity();
  };
  pa_stream_set_suspended_callback(stream, discontinuity, this);
  pa_stream_set_moved_callback(stream, discontinuity, this);
  pa_stream_set_overflow_callback(stream, discontinuity, this);

  pa_buffer_attr attr;
  // The value -1 leaves the maximum buffer length to the server.
  attr.maxlength = static_cast<uint32_t>(-1);
  // For 48000 Hz stereo, 10 ms is 480 frames of 8 bytes, or 3840 bytes.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragment, &spec));
  // These three fields apply to playback only.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // Timing reports keep the source latency current; ADJUST_LATENCY makes the
  // source itself run at about the fragment size.
  auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream, device.empty() ? nullptr : device.c_str(), &attr, flags) <
      0) {
    return std::string("can't record audio: ") + pa_strerror(pa_context_errno(context));
  }
  // Also ends when the stream fails, so a refused device is reported at once and not after the
  // full 5 s.
  waitLocked([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                          pa_stream_get_state(stream) == PA_STREAM_READY; });
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) return std::nullopt;
  if (timedOut_) return std::string("the PulseAudio server did not start the audio stream within 5 s");
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    return std::string("lost the PulseAudio server while starting: ") +
           pa_strerror(pa_context_errno(context));
  }
  int error = pa_context_errno(context);
  // The default source was not looked up beforehand, and a named one can vanish between its lookup
  // and this connect, so a missing source has to be recognised here as well.
  if (error == PA_ERR_NOENTITY) {
    return device.empty() ? std::string("no default audio source (the PulseAudio server has none)")
                          : "no audio source named \"" + device + "\"";
  }
  return std::string("audio recording did not start: ") + pa_strerror(error);
}

// Drains the stream, since one callback may stand for several chunks. Each chunk is timed,
// trimmed, copied and delivered before the next is peeked. The buffer handler runs here too, on
// the loop's thread with the lock held, so a slow handler delays the callbacks behind it.
void LinuxPulseAudioSource::readLocked(pa_stream* stream) {
  const int channels = options_.channels;
  const size_t frameBytes = sizeof(float) * static_cast<size_t>(channels);
  for (;;) {
    // Both tracks use one rule, on CLOCK_MONOTONIC: a buffer starts at its
    // arrival minus everything still pending in the stream (this chunk
    // included) minus the source's own latency and the transport, from the
    // server's latest timing report. The interpolated pa_stream_get_latency
    // was tried and is worse here: its first report is taken before samples
    // flow and after a move it is stale, which put buffers 0.2-0.7 s early
    // (PulseAudio 16, null sink monitor). The arrival jitter this rule keeps
    // is absorbed by AudioBufferClock.
    const double now = hostTimeNow();
    // Read before the chunk is dropped, so that it still counts as pending.
    const size_t pendingBytes = pa_stream_readable_size(stream);
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    // Before the first timing report there is no info, and the latency counts as 0.
    const double sourceLatency =
        info ? static_cast<double>(info->source_usec + info->transport_usec) / 1e6 : 0.0;

    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the stream is drained; there is then no chunk to drop.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (!data) {
      // A hole: the server lost samples here.
      pa_stream_drop(stream);
      discontinuity();
      continue;
    }
    int64_t frames = static_cast<int64_t>(bytes / frameBytes);
    const double rate = options_.sampleRate;
    // At 48000 Hz stereo, 7680 pending bytes are 960 frames or 0.020 s; with 0.005 s of latency
    // the chunk began 0.025 s ago. If that chunk held 3840 bytes, the next pass sees 3840 pending
    // and an age of 0.015 s, so it starts 0.010 s later, right after this one.
    const double age = static_cast<double>(pendingBytes / frameBytes) / rate + sourceLatency;
    const AudioBufferClock::Placement placement =
        frames > 0 ? clock_.place(now - age, frames) : AudioBufferClock::Placement{};
    const int64_t kept = frames - placement.skip;
    auto samples = std::make_shared<std::vector<float>>(static_cast<size_t>(std::max<int64_t>(kept, 0)) * channels);
    if (kept > 0) {
      // Skipped frames are the oldest ones, so the copy starts that many frames into the chunk.
      const auto* first = static_cast<const uint8_t*>(data) + static_cast<size_t>(placement.skip) * frameBytes;
      std::memcpy(samples->data(), first, static_cast<size_t>(kept) * frameBytes);
    }
    // This must follow the copy, because dropping the chunk makes data invalid.
    pa_stream_drop(stream);
    // A chunk that was skipped whole is consumed but not delivered.
    if (kept <= 0) continue;
    frames = kept;

    AudioSampleBuffer buffer;
    buffer.data = std::move(samples);
    buffer.format = AudioFormat{rate, channels};
    buffer.numSamples = frames;
    buffer.presentationTime = placement.start;
    buffer.duration = MediaTime{frames, options_.sampleRate};
    // Samples can arrive while start still waits for the stream, so the handler may run before
    // start has returned. After a stop made from a handler the loop keeps running, and this test
    // holds back further buffers.
    if ((phase_ == Phase::recording || phase_ == Phase::starting) && onBuffer_) onBuffer_(buffer);
  }
}

void LinuxPulseAudioSource::discontinuity() { clock_.markDiscontinuity(); }

void LinuxPulseAudioSource::failLocked(const std::string& text) {
  if (phase_ != Phase::recording) return;
  // The phase changes before the handler runs: a second report then returns early, and a handler
  // that calls stop leaves the phase at stopped.
  phase_ = Phase::failed;
  if (onFailure_) onFailure_(text);
}

// Must be called without the loop's lock and from another thread, as stopping the loop waits for
// its thread to end. Handles already released are null and skipped, and clearing the handlers lets
// go of whatever they captured.
void LinuxPulseAudioSource::teardown() {
  if (loop_) pa_threaded_mainloop_stop(loop_.get());
  // The loop thread has ended: the handles can go without its lock.
  stream_.reset();
  context_.reset();
  loop_.reset();
  onBuffer_ = nullptr;
  onFailure_ = nullptr;
}

void LinuxPulseAudioSource::stop() {
  // Without a loop, nothing was started or it has been torn down already, so repeated calls do no
  // harm. The phase still becomes stopped, which bars a later start.
  if (!loop_) {
    phase_ = Phase::stopped;
    return;
  }
  if (pa_threaded_mainloop_in_thread(loop_.get())) {
    // Called from a handler: the loop cannot join itself. Deliver nothing
    // more; the next stop or the destructor ends the loop.
    phase_ = Phase::stopped;
    return;
  }
  {
    // Taking the lock waits for a running callback to finish; once the phase is set, no later one
    // delivers a buffer or a failure.
    MainloopLock lock(loop_.get());
    phase_ = Phase::stopped;
    // Disconnect while the loop still runs, so the server hears of it.
    stream_.reset();
    context_.reset();
  }
  // The lock's scope has ended, so the loop thread can be joined. Stream and context are already
  // null, which leaves the loop and the handlers.
  teardown();
}

}  // namespace

// Only builds the object; no connection is made until start.
std::unique_ptr<PulseAudioSource> PulseAudioSource::create(Options options) {
  return std::make_unique<LinuxPulseAudioSource>(std::move(options));
}

}  // namespace vireo
