// The mix after the stop of a recording with system audio and microphone:
// success, failure, a stall, a file with fewer than two tracks, and a file
// the writer could not make final.
#include <atomic>
#include <future>

#include "mixdown/mixdown.h"
#include "tests/support/mix_fixtures.h"
#include "tests/unit/session_rig.h"

namespace vireo::test {
namespace {

TEST(SessionMix, EachMixOutcomeEndsWithOneStoppedEvent) {
  struct Case {
    const char* name;
    int fileTracks;  // audio tracks of the finished file
    // What the mix does: nullptr = never called.
    std::function<Mixdown::MixResult(const std::filesystem::path&)> mix;
    std::vector<std::string> events;  // names, warnings with their message
    bool mixed;
    int audioTracks;
    bool liveMixIntact = false;  // the writer mixed while recording
    int64_t limitedSamples = 7;
    const char* notFinal = nullptr;  // why the writer left the file fragmented
    int exitCode = 0;
  } cases[] = {
      // The writer's mix is in the file already: the stop only reports it.
      {"mixed while recording", 1, nullptr, {"mixing", "stopped"}, true, 1, true, 0},
      // The mix while recording failed: the file keeps both tracks and is mixed now.
      {"mixed after the stop", 2,
       [](const std::filesystem::path& out) -> Mixdown::MixResult {
         const auto temp = Mixdown::mixTempURL(out);
         makeFixture(temp, Fixture{true, 1, {Tone{}}});
         return Mixdown::Output{temp, 5, 7, 2};
       },
       {"mixing", "stopped"}, true, 1},
      {"mix fails", 2, [](const std::filesystem::path&) -> Mixdown::MixResult { return Mixdown::MixError{"decoder broke"}; },
       {"mixing", "warning:audio mix failed, kept both tracks: decoder broke", "stopped"}, false, 2},
      // The writer had both inputs but the file holds one track: nothing to mix.
      {"one track in the file", 1, nullptr, {"stopped"}, false, 1},
      // Left as recorded, the file holds both sources and the mix made while
      // recording: mixing them now would count the sources twice.
      {"left fragmented beside the mix made while recording", 3, nullptr,
       {"warning:could not finish the file in place; it stays fragmented as recorded, every track readable: "
        "disk full",
        "stopped"},
       false, 3, true, 0, "disk full", 3},
      {"left fragmented after the mix while recording failed", 3, nullptr,
       {"warning:could not finish the file in place; it stays fragmented as recorded, every track readable: "
        "disk full",
        "stopped"},
       false, 3, false, 0, "disk full", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    int mixCalls = 0;
    rig.session->mixRunner = [&](const std::filesystem::path& out, std::shared_ptr<Mixdown::Progress>) {
      ++mixCalls;
      return c.mix(out);
    };
    rig.media->state->mixIntact = c.liveMixIntact;
    if (c.notFinal) rig.media->state->notFinalReason = c.notFinal;
    rig.start({{"systemAudio", true}, {"microphone", true}, {"fps", 1}});
    ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
    // The fake writer writes nothing: put the finished file in place.
    const std::string out = rig.dir.file("out.mp4");
    makeFixture(out, Fixture{true, 1, std::vector<Tone>(size_t(c.fileTracks), Tone{})});
    rig.deliverFrame();
    ASSERT_TRUE(rig.runUntilEvent("started"));
    rig.clearOutput();

    rig.send("stop");
    ASSERT_TRUE(rig.runUntilExit(10s));
    EXPECT_EQ(rig.exits, std::vector<int>{c.exitCode});
    EXPECT_EQ(mixCalls, c.mix ? 1 : 0);
    {
      // A recording with both sources asks the writer for the mixed track,
      // encoded as the mixdown encodes it.
      std::lock_guard<std::mutex> guard(rig.media->state->mutex);
      ASSERT_EQ(rig.media->state->mixedInputs.size(), 1u);
      const AudioMixSettings& mix = rig.media->state->mixedInputs[0];
      EXPECT_EQ(mix.sources.size(), 2u);
      EXPECT_EQ(mix.track.sampleRate, 48000);
      EXPECT_EQ(mix.track.channels, 2);
      EXPECT_EQ(mix.track.bitRate, 192000);
    }
    std::vector<std::string> seen;
    for (const auto& e : rig.events()) {
      std::string name = e["event"];
      if (name == "warning") name += ":" + e["message"].get<std::string>();
      seen.push_back(name);
    }
    EXPECT_EQ(seen, c.events);
    const json& stopped = rig.events().back();
    EXPECT_EQ(stopped["mixed"], c.mixed);
    EXPECT_EQ(stopped["audioTracks"], c.audioTracks);
    EXPECT_EQ(stopped["final"], c.notFinal == nullptr);
    if (c.notFinal) {
      const json& warning = rig.events()[0];
      EXPECT_EQ(warning["code"], "file-not-final");
      EXPECT_EQ(rig.errLines(), std::vector<std::string>{"vireo: warning [file-not-final] " +
                                                         warning["message"].get<std::string>()});
    }
    EXPECT_EQ(stopped.contains("limitedSamples"), c.mixed);
    if (c.mixed) {
      EXPECT_EQ(stopped["limitedSamples"], c.limitedSamples);
      EXPECT_EQ(Mixdown::countAudioTracks(out), 1);
      EXPECT_FALSE(std::filesystem::exists(Mixdown::mixTempURL(out)));
      EXPECT_GE(stopped["finishMs"].get<int64_t>(), stopped["mixMs"].get<int64_t>());
    }
    if (c.events.front() != "mixing") {
      EXPECT_EQ(stopped["mixMs"], 0);
    }
    if (c.events.front() == "mixing") {
      const json& mixing = rig.events()[0];
      EXPECT_EQ(mixing, (json{{"event", "mixing"}, {"durationMs", 1000}}));
    }
  }
}

TEST(SessionMix, StalledMixKeepsBothTracksAndOutlivesTheFinishWatchdog) {
  SessionTimings timings = SessionRig::withoutRepeats();
  timings.finishTimeout = 50ms;  // passes while the mix runs: it must do nothing then
  timings.mixCheckInterval = 20ms;
  timings.mixStallSeconds = 0.3;
  SessionRig rig(timings);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  rig.session->mixRunner = [&, released](const std::filesystem::path& out, std::shared_ptr<Mixdown::Progress>) {
    // A mix that made a temporary file and then hangs.
    std::ofstream(Mixdown::mixTempURL(out)) << "partial";
    released.wait();
    returned = true;
    return Mixdown::MixResult{Mixdown::MixError{"too late"}};
  };
  rig.start({{"systemAudio", true}, {"microphone", true}, {"fps", 1}});
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  const std::string out = rig.dir.file("out.mp4");
  makeFixture(out, Fixture{true, 1, {Tone{}, Tone{}}});
  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  rig.clearOutput();

  const auto stopAt = std::chrono::steady_clock::now();
  rig.send("stop");
  ASSERT_TRUE(rig.runUntilExit(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 300ms);
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  std::vector<std::string> seen;
  for (const auto& e : rig.events()) seen.push_back(e["event"].get<std::string>() + ":" + e.value("message", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"mixing:", "warning:the audio mix stalled for 30 s; kept both tracks",
                                            "stopped:"}));
  EXPECT_EQ(rig.events()[1]["code"], "mix-failed");
  EXPECT_EQ(rig.events()[2]["mixed"], false);
  EXPECT_EQ(rig.events()[2]["audioTracks"], 2);
  EXPECT_GE(rig.events()[2]["mixMs"].get<int64_t>(), 300);
  EXPECT_FALSE(std::filesystem::exists(Mixdown::mixTempURL(out)));
  EXPECT_EQ(Mixdown::countAudioTracks(out), 2);

  // The late result changes nothing.
  release.set_value();
  ASSERT_TRUE(rig.runUntil([&] { return returned.load(); }));
  rig.settle(100ms);
  EXPECT_EQ(rig.events().size(), 3u);
  EXPECT_EQ(rig.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace vireo::test
