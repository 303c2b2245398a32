// The PulseAudio source against a private PulseAudio daemon: tones played
// into a sink arrive at their frequency, buffers sit on the host clock one
// after another, start failures read well, and a suspended or moved source
// keeps recording while a dying server is reported once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pulse/pulse_audio_source.h"
#include "tests/support/process.h"
#include "tests/support/pulse_server.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;

std::string playerTool() { return std::string(VIREO_TEST_TOOLS_DIR) + "/pulse_player"; }

// What the handlers saw, with each buffer's arrival on the host clock.
class Recording {
 public:
  PulseAudioSource::BufferHandler onBuffer() {
    return [this](const AudioSampleBuffer& buffer) {
      std::lock_guard lock(mutex_);
      buffers_.push_back(buffer);
      arrivals_.push_back(hostTimeNow());
      changed_.notify_all();
    };
  }
  PulseAudioSource::FailureHandler onFailure() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      failures_.push_back(text);
      changed_.notify_all();
    };
  }
  // Waits until at least `count` buffers arrived; false on timeout.
  bool waitForBuffers(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return buffers_.size() >= count; });
  }
  bool waitForFailure(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !failures_.empty(); });
  }
  std::vector<AudioSampleBuffer> buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  std::vector<double> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  size_t bufferCount() {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AudioSampleBuffer> buffers_;
  std::vector<double> arrivals_;
  std::vector<std::string> failures_;
};

// The first channel of every buffer, one after another.
std::vector<float> firstChannel(const std::vector<AudioSampleBuffer>& buffers) {
  std::vector<float> out;
  for (const auto& b : buffers) {
    int channels = b.format->channels;
    for (int64_t i = 0; i < b.numSamples; ++i) out.push_back((*b.data)[size_t(i * channels)]);
  }
  return out;
}

PulseAudioSource::Options systemAudio() {
  PulseAudioSource::Options options;
  options.monitorOfDefaultSink = true;
  return options;
}

PulseAudioSource::Options microphone(std::optional<std::string> name, int rate) {
  PulseAudioSource::Options options;
  options.sourceName = std::move(name);
  options.sampleRate = rate;
  options.channels = 1;
  return options;
}

// Tones played into sinks of `kind` of server arrive at their frequency and
// level, in buffers that follow one another on the host clock.
void expectTonesOnConsecutiveHostTimes(test::PulseServer::Kind kind) {
  struct Case {
    const char* name;
    PulseAudioSource::Options options;
    const char* sink;  // where the tone is played
    double hz;
  };
  const Case cases[] = {
      // System audio: the default sink's monitor, 48 kHz stereo.
      {"system", systemAudio(), "vireo_null", 440},
      // A named source (the monitor of another sink) as a mono microphone.
      {"named mic", microphone("vireo_tone.monitor", 48000), "vireo_tone", 660},
      // The server converts to whatever rate is asked for.
      {"named mic 44.1 kHz", microphone("vireo_tone.monitor", 44100), "vireo_tone", 1000},
  };
  test::PulseServer server(kind);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording;
    auto source = PulseAudioSource::create(c.options);
    auto error = source->start(recording.onBuffer(), recording.onFailure());
    ASSERT_FALSE(error) << *error;
    auto player = test::runProcess({playerTool(), "tone", std::to_string(c.hz), "1", c.sink});
    EXPECT_EQ(player.exitCode, 0) << player.err;
    std::this_thread::sleep_for(100ms);
    source->stop();
    const size_t countAtStop = recording.bufferCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recording.bufferCount(), countAtStop) << "a handler ran after stop returned";
    EXPECT_TRUE(recording.failures().empty());

    auto buffers = recording.buffers();
    auto arrivals = recording.arrivals();
    ASSERT_GT(buffers.size(), 50u);
    const int rate = c.options.sampleRate;
    int reanchors = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& b = buffers[i];
      ASSERT_TRUE(b.format);
      EXPECT_EQ(b.format->sampleRate, rate);
      EXPECT_EQ(b.format->channels, c.options.channels);
      EXPECT_EQ(b.data->size(), size_t(b.numSamples * c.options.channels));
      EXPECT_EQ(b.presentationTime.timescale, rate);
      EXPECT_EQ(b.duration.value, b.numSamples);
      EXPECT_EQ(b.duration.timescale, rate);
      // Small fragments, and each buffer ends close to when it arrived.
      EXPECT_LE(b.numSamples, rate / 20);
      const double end = (b.presentationTime + b.duration).seconds();
      EXPECT_NEAR(end, arrivals[i], 0.05);
      // A re-anchor (a jump of more than 20 ms between the sample count and
      // the measured time) may happen when the loop thread is starved on a
      // busy machine; otherwise each buffer starts where the last one ended.
      if (i > 0) {
        const int64_t gap = b.presentationTime.value -
                            (buffers[i - 1].presentationTime.value + buffers[i - 1].numSamples);
        if (gap != 0) {
          ++reanchors;
          EXPECT_GT(std::abs(gap), rate / 50) << "a re-anchor below the threshold";
        }
      }
    }
    // About 130 buffers: a clock that re-anchors as a habit fails here, a
    // few starved wake-ups on a loaded machine do not.
    EXPECT_LE(reanchors, 5) << "buffers do not follow one another";

    // Frequency and level over half a second from where the tone begins.
    auto samples = firstChannel(buffers);
    size_t begin = 0;
    while (begin < samples.size() && std::fabs(samples[begin]) < 0.2f) ++begin;
    const size_t window = size_t(rate / 2);
    ASSERT_GE(samples.size(), begin + window + rate / 10) << "the tone did not arrive";
    begin += size_t(rate / 20);  // past the onset
    // The frequency from the median period between rising zero crossings
    // (placed between samples): a server that drops a few milliseconds on a
    // loaded machine moves one period, not the answer.
    std::vector<double> crossings;
    double energy = 0;
    for (size_t i = begin; i < begin + window; ++i) {
      if (samples[i - 1] < 0 && samples[i] >= 0) {
        crossings.push_back(double(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
      }
      energy += double(samples[i]) * samples[i];
    }
    ASSERT_GT(crossings.size(), 10u);
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    EXPECT_NEAR(rate / periods[periods.size() / 2], c.hz, 4);
    // The player's tone is stereo at amplitude 0.5. Into mono, PulseAudio
    // averages the channels and PipeWire adds them at -3 dB.
    const double amplitude =
        c.options.channels == 1 && kind == test::PulseServer::Kind::pipewire ? 0.5 * std::sqrt(2.0) : 0.5;
    EXPECT_NEAR(std::sqrt(energy / window), amplitude / std::sqrt(2.0), 0.03);
  }
}

TEST(PulseAudioSource, TonesArriveAtTheirFrequencyOnConsecutiveHostTimes) {
  expectTonesOnConsecutiveHostTimes(test::PulseServer::Kind::pulseaudio);
}

// Most desktops now run PipeWire, whose PulseAudio server differs in timing
// reports, latency and monitor behaviour.
TEST(PulseAudioSource, PipeWiresPulseAudioServerGivesTheSameTones) {
  expectTonesOnConsecutiveHostTimes(test::PulseServer::Kind::pipewire);
}

TEST(PulseAudioSource, StartFailuresNameTheirCause) {
  struct Case {
    const char* name;
    PulseAudioSource::Options options;
    const char* pulseServer;  // empty: the private daemon
    bool hangServer;          // the daemon stops answering
    std::string expectedPrefix;
    std::string alsoContains;
    double maxSeconds;
  };
  const Case cases[] = {
      {"unknown source", microphone("no_such_mic", 48000), "", false,
       "no audio source named \"no_such_mic\"", "", 2},
      {"no server", systemAudio(), "unix:/nonexistent/vireo/native", false,
       "no PulseAudio server: ", "PULSE_SERVER is \"unix:/nonexistent/vireo/native\"", 2},
      // A server that accepts the connection but never answers.
      {"hung server", microphone(std::nullopt, 48000), "", true,
       "the PulseAudio server did not answer within 5 s", "", 7},
      {"bad format", microphone(std::nullopt, 0), "", false, "unsupported audio format: 0 Hz",
       "", 1},
  };
  test::PulseServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.pulseServer) setenv("PULSE_SERVER", c.pulseServer, 1);
    if (c.hangServer) server.sendSignal(SIGSTOP);
    Recording recording;
    auto source = PulseAudioSource::create(c.options);
    const double begin = hostTimeNow();
    auto error = source->start(recording.onBuffer(), recording.onFailure());
    const double took = hostTimeNow() - begin;
    if (c.hangServer) server.sendSignal(SIGCONT);
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind(c.expectedPrefix, 0), 0u) << *error;
    EXPECT_NE(error->find(c.alsoContains), std::string::npos) << *error;
    EXPECT_LT(took, c.maxSeconds);
    source->stop();
    EXPECT_TRUE(recording.failures().empty());
    EXPECT_EQ(recording.bufferCount(), 0u);
  }
}

TEST(PulseAudioSource, SuspendedOrMovedSourceKeepsRecording) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pactl;  // run in turn, 0.5 s apart
  };
  const Case cases[] = {
      {"suspend and resume the sink",
       {{"suspend-sink", "vireo_null", "1"}, {"suspend-sink", "vireo_null", "0"}}},
      // The stream is moved to another source and back ("%o" is its index).
      {"move", {{"move-source-output", "%o", "vireo_mic"}, {"move-source-output", "%o", "vireo_null.monitor"}}},
  };
  test::PulseServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording;
    auto source = PulseAudioSource::create(systemAudio());
    auto error = source->start(recording.onBuffer(), recording.onFailure());
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(recording.waitForBuffers(10));
    std::string index = server.pactl({"list", "short", "source-outputs"}).out;
    index = index.substr(0, index.find_first_of(" \t"));
    for (auto args : c.pactl) {
      for (auto& a : args) {
        if (a == "%o") a = index;
      }
      auto result = server.pactl(args);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      std::this_thread::sleep_for(500ms);
    }
    const size_t before = recording.bufferCount();
    const double resumed = hostTimeNow();
    ASSERT_TRUE(recording.waitForBuffers(before + 20)) << "no buffers after the change";
    source->stop();
    EXPECT_TRUE(recording.failures().empty()) << recording.failures().front();

    // The buffers after the change sit on the host clock again.
    auto buffers = recording.buffers();
    auto arrivals = recording.arrivals();
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (arrivals[i] < resumed + 0.2) continue;
      const double end = (buffers[i].presentationTime + buffers[i].duration).seconds();
      EXPECT_NEAR(end, arrivals[i], 0.05) << "buffer " << i;
    }
  }
}

TEST(PulseAudioSource, ServerDyingWhileRecordingIsReportedOnce) {
  test::PulseServer server;
  Recording recording;
  auto source = PulseAudioSource::create(systemAudio());
  auto error = source->start(recording.onBuffer(), recording.onFailure());
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(recording.waitForBuffers(10));
  server.kill();
  ASSERT_TRUE(recording.waitForFailure(3s));
  std::this_thread::sleep_for(300ms);
  source->stop();
  auto failures = recording.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("lost the PulseAudio server while recording: ", 0), 0u)
      << failures[0];
}

}  // namespace
}  // namespace vireo
