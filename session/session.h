// The one object of session mode: its state machine, the command handlers,
// the start of a recording and its stop. Every member runs on the main queue,
// so no field needs a lock; work finished on other threads (capture start and
// stop, the recorder's callbacks and finish, the mix) is posted back to the
// main queue holding only a weak reference to the session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include "capture/displays.h"
#include "capture/recorder.h"
#include "capture/screen_capture.h"
#include "capture/timeline.h"
#include "common/io_thread.h"
#include "common/json_value.h"
#include "cursor/cursor_sampler.h"
#include "mixdown/mixdown.h"
#include "platform/platform.h"
#include "selftest/pattern_source.h"
#include "session/start_params.h"

namespace vireo {

enum class State { idle, starting, recording, paused, stopping };

std::string_view stateText(State state);

// The session's timers; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds noFramesDelay{5000};
  std::chrono::milliseconds finishTimeout{30000};
  std::chrono::milliseconds mixCheckInterval{1000};
  double mixStallSeconds = 30;
  // How often the recorder is asked whether a still screen needs its last
  // picture written again.
  std::chrono::milliseconds stillFrameCheckInterval{100};
  // How long a stop waits for the source to confirm that it stopped before
  // the file is finished anyway (a display server that stopped answering
  // holds the source's stop).
  std::chrono::milliseconds sourceStopLimit{2000};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `platform` provides every service. `exitProcess` ends the process with a
  // code; tests replace it (it then returns, and the session does nothing more).
  Session(asio::io_context& mainQueue, Platform& platform, std::function<void(int)> exitProcess = nullptr,
          SessionTimings timings = {});
  ~Session();

  // One command line from standard input.
  void handleLine(const std::string& line);
  void handleStdinClosed();

  void handleStart(const nlohmann::json& command);
  void handlePause();
  void handleResume();
  void handleStatus();
  void handleExclude(const nlohmann::json& command);
  void requestStop(const std::string& reason);

  // The capture source's start completion (already on the main queue).
  void handleCaptureStarted(const CaptureStartResult& result);
  // The recorder's first-frame callback, on the recorder's queue: reads the
  // clocks there and posts the "started" event to the main queue. Takes no
  // strong reference, so the session is never released on that queue.
  // `recording` is the number of the start whose recorder calls it.
  static void handleFirstFrame(const std::weak_ptr<Session>& session, asio::io_context& mainQueue,
                               uint64_t recording, double firstFrameHostTime);
  // A fatal failure of the writer or the capture (main queue).
  void handleFatal(const std::string& message, const std::string& code);

  // Runs the mix after the stop (on a background thread); tests replace it.
  std::function<Mixdown::MixResult(const std::filesystem::path&, std::shared_ptr<Mixdown::Progress>)> mixRunner =
      [](const std::filesystem::path& source, std::shared_ptr<Mixdown::Progress> progress) {
        return Mixdown::mixAudioTracks(source, std::move(progress));
      };

  State state() const { return state_; }
  bool stopAfterStart() const { return stopAfterStart_; }
  const std::shared_ptr<Recorder>& recorder() const { return recorder_; }
  const std::shared_ptr<ScreenCapture>& capture() const { return capture_; }
  const std::shared_ptr<CursorSampler>& sampler() const { return sampler_; }

 private:
  // Fixed when the stop begins and carried unchanged to the end.
  struct StopValues {
    int exitCode = 0;
    std::string reason;
    double hostTime = 0;  // host-clock seconds
    double wallTime = 0;  // seconds since 1970
  };

  void resetSession();
  // A start whose window the desktop's dialog chooses: the recording
  // begins once the pick has answered.
  void pickWindowThenStart(StartParams params, const DisplayInfo& display, const std::shared_ptr<Timeline>& timeline);
  void handleWindowPicked(uint64_t pick, const DisplayInfo& display, const std::optional<WindowTarget>& window,
                          const std::optional<CaptureError>& error);
  // The writer, the recorder and the capture of a start whose size is known.
  void beginRecording(StartParams params, const Geometry& geometry, const std::shared_ptr<Timeline>& timeline);
  void startPattern(const std::shared_ptr<PatternSource>& pattern);
  void checkNoFrames();
  void armStillFrameTimer();
  void firstFrameArrived(uint64_t recording, int64_t unixMs);
  // The "started" event (and what it leads to) once the first frame and the
  // capture's start have both come; at most once a recording.
  void emitStarted();

  void stopRecording(int exitCode, const std::string& reason);
  void stopSourceThenFinish(const StopValues& stop);
  void finishRecording(const StopValues& stop);
  void sourceStopOverdue(const StopValues& stop);
  void handleFinished(const FinishResult& result, const StopValues& stop);
  void finishWatchdogFired();
  // Both sources were mixed while recording: "mixing", then "stopped" with that mix.
  void finishLiveMix(JsonObject event, int exitCode, double durationMs, int64_t limitedSamples);
  void startMix(JsonObject event, int exitCode, double durationMs);
  void armMixTimer();
  void checkMixStall();
  void handleMixResult(const Mixdown::MixResult& result);
  void writeStoppedAndExit(JsonObject event, bool mixed, int64_t audioTracks, const JsonObject& extra);
  void writeShortStoppedAndExit(const std::string& reason, int64_t frames, int exitCode);
  void endProcess(int code);

  asio::io_context& mainQueue_;
  Platform& platform_;
  std::function<void(int)> exitProcess_;
  SessionTimings timings_;

  State state_ = State::idle;
  bool stopAfterStart_ = false;
  std::optional<StartParams> params_;
  std::optional<Geometry> geometry_;
  std::shared_ptr<Timeline> timeline_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<ScreenCapture> capture_;
  std::shared_ptr<PatternSource> pattern_;
  // The window the desktop's dialog is choosing or chose, held until the
  // recording ends (its stream takes the desktop's session from it).
  std::shared_ptr<WindowPick> windowPick_;
  uint64_t windowPicks_ = 0;
  // The sampler's timer runs here; declared first so it outlives the sampler.
  std::unique_ptr<IoThread> cursorThread_;
  std::shared_ptr<CursorSampler> sampler_;
  // Counts the starts that built a pipeline, so a late report from the
  // pipeline of a failed start is told apart from the current one's.
  uint64_t recording_ = 0;
  std::optional<int64_t> startedUnixMs_;
  bool startedEmitted_ = false;
  std::optional<std::string> fatalMessage_;
  // How the started capture delivers the cursor (its start result).
  bool cursorInVideo_ = false;
  std::optional<std::string> cursorLogUnavailable_;

  // The live capture's start completion has not reached the main queue yet;
  // a stop in that window waits for it before stopping the stream.
  bool captureStartPending_ = false;
  std::optional<StopValues> stopAwaitingCaptureStart_;

  bool mixing_ = false;
  bool mixAbandoned_ = false;
  std::optional<asio::steady_timer> mixTimer_;
  std::shared_ptr<Mixdown::Progress> mixProgress_;
  double mixStartWall_ = 0;
  int mixExitCode_ = 0;
  std::optional<JsonObject> mixEvent_;

  std::optional<asio::steady_timer> noFramesTimer_;
  std::optional<asio::steady_timer> stillFrameTimer_;
  std::optional<asio::steady_timer> finishWatchdog_;
  std::optional<asio::steady_timer> sourceStopTimer_;
  bool finishStarted_ = false;
  bool ended_ = false;
};

}  // namespace vireo
