// Plays a sine tone (48 kHz stereo float, amplitude 0.5) into a PulseAudio
// sink for the audio-source tests and waits until it has been played.
//   pulse_player tone <hz> <seconds> [sink]
#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

// Shared between main and the mainloop's thread; once that thread runs, written and drained are
// touched only under the loop's lock.
struct Player {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<float> samples;
  size_t written = 0;  // in floats
  bool drained = false;
};

// Runs on the mainloop's thread whenever the server has room for bytes more. It hands over the
// next part of samples, cut to what is left, and after the last part asks for a drain. One second
// of tone is 96000 floats, or 384000 bytes, fed over many calls; with no samples the first call
// goes straight to the drain.
void onWrite(pa_stream* stream, size_t bytes, void* data) {
  auto* p = static_cast<Player*>(data);
  size_t left = (p->samples.size() - p->written) * sizeof(float);
  size_t n = std::min(bytes, left);
  if (n > 0) {
    // Without a free callback PulseAudio copies the data, so samples stays owned by Player.
    pa_stream_write(stream, p->samples.data() + p->written, n, nullptr, 0, PA_SEEK_RELATIVE);
    p->written += n / sizeof(float);
  }
  if (p->written == p->samples.size() && !p->drained) {
    // Removing the callback keeps later requests from starting a second drain.
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_operation_unref(pa_stream_drain(
        stream,
        [](pa_stream*, int, void* d) {
          auto* q = static_cast<Player*>(d);
          q->drained = true;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        p));
  }
}

// Wakes main from pa_threaded_mainloop_wait so that it checks the state again.
void signalLoop(void* data) { pa_threaded_mainloop_signal(static_cast<Player*>(data)->loop, 0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pulse_player tone <hz> <seconds> [sink]\n");
    return 64;
  }
  const double param = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const char* sink = argc > 4 ? argv[4] : nullptr;

  Player p;
  // Fractions of a frame are cut off: 0.5 s gives 24000 frames, or 48000 floats.
  const size_t frames = size_t(seconds * kRate);
  p.samples.assign(frames * kChannels, 0.0f);
  for (size_t i = 0; i < frames; ++i) {
    float v = 0.5f * float(std::sin(2 * M_PI * param * double(i) / kRate));
    p.samples[i * kChannels] = p.samples[i * kChannels + 1] = v;
  }

  p.loop = pa_threaded_mainloop_new();
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "pulse_player");
  pa_context_set_state_callback(
      context, [](pa_context*, void* d) { signalLoop(d); }, &p);
  // NOAUTOSPAWN makes a missing server an error instead of starting one.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  pa_threaded_mainloop_start(p.loop);
  // From here the loop's thread may run callbacks, so context and stream calls need this lock.
  pa_threaded_mainloop_lock(p.loop);
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      std::fprintf(stderr, "pulse_player: %s\n", pa_strerror(pa_context_errno(context)));
      return 1;
    }
    // The wait releases the lock while it sleeps, which lets the state callback run, and holds it
    // again on return.
    pa_threaded_mainloop_wait(p.loop);
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_stream* stream = pa_stream_new(context, "pulse_player", &spec, nullptr);
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* d) { signalLoop(d); }, &p);
  pa_stream_set_write_callback(stream, onWrite, &p);
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  // 50 ms at 8 bytes a frame is 19200 bytes; the fields set to -1 leave the choice to the server.
  attr.tlength = uint32_t(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &spec));
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(-1);
  auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                 PA_STREAM_ADJUST_LATENCY);
  // A null sink selects the server's default.
  if (pa_stream_connect_playback(stream, sink, &attr, flags, nullptr, nullptr) < 0) return 1;
  while (pa_stream_get_state(stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      std::fprintf(stderr, "pulse_player: %s\n", pa_strerror(pa_context_errno(context)));
      return 1;
    }
    pa_threaded_mainloop_wait(p.loop);
  }
  pa_threaded_mainloop_unlock(p.loop);

  for (;;) {
    usleep(5000);
    pa_threaded_mainloop_lock(p.loop);
    // A stream that failed or was terminated also ends the wait, since its drain may never be
    // reported.
    bool done = p.drained || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    pa_threaded_mainloop_unlock(p.loop);
    if (done) break;
  }
  // Stopping joins the loop's thread, so it must be called without the lock; afterwards no
  // callback can reach p and the objects can be released without locking.
  pa_threaded_mainloop_stop(p.loop);
  pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_threaded_mainloop_free(p.loop);
  return 0;
}
