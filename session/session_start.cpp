// Starting a recording: checks, output folders, the pipeline, its callbacks,
// the capture (or pattern) start and what follows it.
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/decimal.h"
#include "platform/clock.h"
#include "session/event_stream.h"
#include "session/session.h"
#include "session/session_events.h"

namespace vireo {
namespace {

// Creates each folder with its missing parents; the first failure's text.
std::optional<std::string> createOutputFolders(const StartParams& params) {
  std::vector<std::filesystem::path> folders{params.out.parent_path()};
  if (params.cursorOut) folders.push_back(params.cursorOut->parent_path());
  if (params.cursorsDir) folders.push_back(*params.cursorsDir);
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error.message() + ": " + folder.string();
  }
  return std::nullopt;
}

// Longest wait for the display server's answer before a start queries it.
constexpr std::chrono::seconds kDisplayAnswerLimit{3};

// Longest wait for a discard: after a failed start only the discard is queued.
constexpr std::chrono::seconds kDiscardWait{2};

// Deletes the partial file before the session goes on: a stop or a closed
// input may end the process next, and it must not leave the file behind.
void discardAndWait(Recorder& recorder) {
  recorder.discard();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  // The queue is serial: this runs after the discard.
  recorder.queue().async([done] { done->set_value(); });
  ran.wait_for(kDiscardWait);
}

}  // namespace

void Session::handleStart(const nlohmann::json& command) {
  if (state_ != State::idle) {
    emitError("already " + std::string(stateText(state_)), "busy");
    return;
  }
  // The display queries below run here, on the main queue: a stopped server
  // would hold every command behind them.
  if (!platform_.displays->answers(kDisplayAnswerLimit)) {
    emitError("capture did not start: the display server does not answer", "capture-failed");
    return;
  }
  auto parsed = parseStartParams(command, *platform_.displays);
  if (auto* error = std::get_if<ArgError>(&parsed)) {
    emitError(error->description, error->code);
    return;
  }
  StartParams params = std::get<StartParams>(std::move(parsed));
  // Where the start shows the desktop's dialog, that dialog is the permission:
  // a declined one fails the start with the same code.
  if (!params.debugPattern && !platform_.system->captureStartAsksUser() &&
      !platform_.system->screenCaptureAllowed()) {
    emitError("Screen Recording permission is not granted to the app that launched vireo", "permission");
    return;
  }
  // The microphone check has nothing to refuse here: every Linux system has
  // the microphone backend, and a missing audio server shows when capture starts.
  const DisplayInfo display = loadDisplayInfo(*platform_.displays, params.displayId);
  std::optional<Geometry> geometry;
  bool inDialog = false;
  if (params.recordsWindow()) {
    // Looked up before any file is made: a window that is not there fails the start.
    const WindowLookup found = platform_.screenCapture->lookUpWindow(params.windowId);
    inDialog = found.inDialog;
    if (!found.window && !inDialog) {
      emitError(found.error, found.wrongKind ? "bad-args" : "no-window");
      return;
    }
    if (found.window) {
      params.windowId = found.window->windowId;
      geometry = windowGeometry(display, found.window->frame);
    }
  } else {
    geometry = resolveGeometry(display, params.rect);
  }
  if (!geometry && !inDialog) {
    emitError("rect does not overlap display " + std::to_string(params.displayId), "bad-args");
    return;
  }
  if (auto error = createOutputFolders(params)) {
    emitError("can't create output folders: " + *error, "bad-args");
    return;
  }
  auto timeline = std::make_shared<Timeline>();
  if (inDialog) {
    pickWindowThenStart(std::move(params), display, timeline);
    return;
  }
  beginRecording(std::move(params), *geometry, timeline);
}

void Session::pickWindowThenStart(StartParams params, const DisplayInfo& display,
                                  const std::shared_ptr<Timeline>& timeline) {
  // The window's size, and so the video's, is known once the user chose it
  // in the desktop's dialog: until then the session is starting without a
  // file, and a stop gives the dialog up.
  params_ = params;
  timeline_ = timeline;
  state_ = State::starting;
  const uint64_t pick = ++windowPicks_;
  std::weak_ptr<Session> weak = weak_from_this();
  asio::io_context& mainQueue = mainQueue_;
  WindowPickOptions options;
  options.pixelsPerPoint = display.scale;
  options.showsCursor = params.debugShowCursor;
  windowPick_ = platform_.screenCapture->pickWindow(
      options, [weak, &mainQueue, pick, display](std::optional<WindowTarget> window, std::optional<CaptureError> error) {
        asio::post(mainQueue, [weak, pick, display, window, error] {
          if (auto session = weak.lock()) session->handleWindowPicked(pick, display, window, error);
        });
      });
}

void Session::handleWindowPicked(uint64_t pick, const DisplayInfo& display, const std::optional<WindowTarget>& window,
                                 const std::optional<CaptureError>& error) {
  if (pick != windowPicks_ || state_ != State::starting || !params_ || recorder_) return;
  if (!window || stopAfterStart_) {
    // No file was made. A dialog given up for a stop says why, as a
    // display's start stopped in its dialog does.
    if (!window) {
      const std::string why = error && !error->description.empty() ? error->description : "no window was chosen";
      emitError("capture did not start: " + why, error && error->permissionDenied ? "permission" : "capture-failed");
    }
    const bool stop = stopAfterStart_;
    resetSession();
    if (stop) stopRecording(1, "stop");
    return;
  }
  StartParams params = *params_;
  params.windowId = window->windowId;
  beginRecording(std::move(params), windowGeometry(display, window->frame), timeline_);
}

void Session::beginRecording(StartParams params, const Geometry& geometry,
                             const std::shared_ptr<Timeline>& timeline) {
  CaptureWriterCreation created =
      CaptureWriter::create(*platform_.media, params.out.string(), geometry.width, geometry.height, params.fps,
                            params.systemAudio, params.microphone, /*realtime=*/true, params.codec,
                            /*mixAudio=*/true);
  // After a pick the session is already starting: a writer that fails ends that start.
  auto fail = [this](const std::string& message) {
    emitError(message, "writer-failed");
    if (state_ == State::starting) resetSession();
  };
  if (!created.writer) {
    fail("can't open the writer: " + created.error.description);
    return;
  }
  std::shared_ptr<CaptureWriter> writer = created.writer;
  if (auto error = writer->begin()) {
    writer->cancel();  // leaves no file behind
    fail("can't open the writer: " + error->description);
    return;
  }

  auto recorder = std::make_shared<Recorder>(writer, timeline);
  std::shared_ptr<ScreenCapture> capture = ScreenCapture::create(*platform_.screenCapture, recorder);

  std::weak_ptr<Session> weak = weak_from_this();
  asio::io_context& mainQueue = mainQueue_;
  const uint64_t recording = ++recording_;
  recorder->onFirstFrame = [weak, &mainQueue, recording](double t) {
    handleFirstFrame(weak, mainQueue, recording, t);
  };
  recorder->onFatal = [weak, &mainQueue](std::string message) {
    asio::post(mainQueue, [weak, message = std::move(message)] {
      if (auto session = weak.lock()) session->handleFatal(message, "writer-failed");
    });
  };
  capture->onStreamWarning = [weak, &mainQueue](std::string code, std::string message) {
    asio::post(mainQueue, [weak, code = std::move(code), message = std::move(message)] {
      if (auto session = weak.lock(); session && !session->ended_) {
        emitEvent(JsonObject{{"event", "warning"}, {"code", code}, {"message", message}});
      }
    });
  };
  capture->onStreamError = [weak, &mainQueue](std::string message) {
    asio::post(mainQueue, [weak, message = std::move(message)] {
      if (auto session = weak.lock()) session->handleFatal(message, "capture-failed");
    });
  };

  params_ = params;
  geometry_ = geometry;
  timeline_ = timeline;
  recorder_ = recorder;
  capture_ = capture;
  state_ = State::starting;

  logLine(startLogMessage(params.displayId, geometry, params.fps, writer->codec(), writer->bitrate()));

  if (params.debugPattern) {
    pattern_ = PatternSource::create(recorder);
    // After this handler returns, like a capture start completion would.
    asio::post(mainQueue_, [weak, pattern = std::weak_ptr<PatternSource>(pattern_)] {
      auto session = weak.lock();
      auto source = pattern.lock();
      if (session && source) session->startPattern(source);
    });
    return;
  }
  captureStartPending_ = true;
  capture_->start(params, geometry, [weak, &mainQueue](CaptureStartResult result) {
    asio::post(mainQueue, [weak, result = std::move(result)] {
      if (auto session = weak.lock()) session->handleCaptureStarted(result);
    });
  });
}

void Session::startPattern(const std::shared_ptr<PatternSource>& pattern) {
  // A stop or a fatal error may have come first; the source is then left unstarted.
  if (state_ != State::starting || pattern != pattern_) return;
  pattern->start(params_->fps, params_->systemAudio, params_->microphone);
  CaptureStartResult started{true, {}, {}};
  started.cursorInVideo = params_->debugShowCursor;
  handleCaptureStarted(started);
}

void Session::handleCaptureStarted(const CaptureStartResult& result) {
  const bool wasPending = captureStartPending_;
  captureStartPending_ = false;
  if (wasPending && stopAwaitingCaptureStart_) {
    // The recording was stopped while the stream was starting: stop what
    // started. A frame recorded meanwhile is in the file the stop finishes,
    // so the host hears of it before "stopped".
    StopValues stop = *stopAwaitingCaptureStart_;
    stopAwaitingCaptureStart_.reset();
    cursorInVideo_ = result.ok ? result.cursorInVideo : params_->debugShowCursor;
    if (startedUnixMs_) emitStarted();
    stopSourceThenFinish(stop);
    return;
  }
  if (state_ != State::starting) return;

  if (!result.ok) {
    emitError(result.message, result.errorCode);
    discardAndWait(*recorder_);
    resetSession();
    if (stopAfterStart_) stopRecording(1, "stop");
    return;
  }

  state_ = timeline_->isPaused() ? State::paused : State::recording;
  if (!result.missingWindows.empty()) {
    emitEvent(JsonObject{{"event", "warning"},
                         {"code", "window-missing"},
                         {"message", windowMissingMessage(result.missingWindows)}});
  }
  cursorInVideo_ = result.cursorInVideo;
  cursorLogUnavailable_ = result.cursorLogUnavailable;
  if (params_->cursorOut) {
    if (!cursorThread_) cursorThread_ = std::make_unique<IoThread>("vireo.cursor");
    sampler_ = CursorSampler::create(cursorThread_->context(), platform_, timeline_, params_->cursorsDir,
                                     geometry_ ? geometry_->display.refreshHz : 120);
    // A recorded window moves: positions are taken from its content's
    // top-left wherever it is now (where it started until the stream knows).
    if (params_->recordsWindow() && capture_ && capture_->stream() && geometry_) {
      sampler_->followArea([stream = std::weak_ptr<CaptureStream>(capture_->stream()),
                            start = geometry_->rect]() -> Point {
        auto running = stream.lock();
        const Rect now = (running ? running->windowFrame() : std::nullopt).value_or(start);
        return Point{now.x, now.y};
      });
    }
    // Where the pointer cannot be read, its samples would be made up: the
    // log is written without any, and a warning after "started" says why.
    if (!cursorLogUnavailable_) sampler_->start();
  }

  if (startedUnixMs_) emitStarted();

  noFramesTimer_.emplace(mainQueue_, timings_.noFramesDelay);
  noFramesTimer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto session = weak.lock()) session->checkNoFrames();
  });
  stillFrameTimer_.emplace(mainQueue_, timings_.stillFrameCheckInterval);
  armStillFrameTimer();

  if (stopAfterStart_) requestStop("stop");
}

void Session::armStillFrameTimer() {
  stillFrameTimer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    auto session = weak.lock();
    if (!session || !session->stillFrameTimer_ || !session->recorder_) return;
    // The recorder decides on its own queue, after the frames already queued there.
    std::weak_ptr<Recorder> recorder = session->recorder_;
    session->recorder_->queue().async([recorder, now = hostTimeNow()] {
      if (auto r = recorder.lock()) r->repeatStillFrame(now);
    });
    session->stillFrameTimer_->expires_at(session->stillFrameTimer_->expiry() +
                                          session->timings_.stillFrameCheckInterval);
    session->armStillFrameTimer();
  });
}

void Session::checkNoFrames() {
  if (ended_ || startedUnixMs_ || state_ != State::recording || !timeline_ || timeline_->isPaused()) return;
  emitEvent(JsonObject{
      {"event", "warning"}, {"code", "no-frames-yet"}, {"message", "no frame from the display after 5 s"}});
}

void Session::handleFirstFrame(const std::weak_ptr<Session>& session, asio::io_context& mainQueue,
                               uint64_t recording, double firstFrameHostTime) {
  // Read here, on the recording queue, as close to the frame as possible.
  const int64_t unixMs = unixMsAt(firstFrameHostTime);
  asio::post(mainQueue, [session, recording, unixMs] {
    if (auto s = session.lock()) s->firstFrameArrived(recording, unixMs);
  });
}

void Session::firstFrameArrived(uint64_t recording, int64_t unixMs) {
  // From the pipeline of a start that failed: nothing of it was kept.
  if (recording != recording_ || state_ == State::idle) return;
  startedUnixMs_ = unixMs;
  // A stream may deliver its first frame before its start completion has
  // come here; "started" then waits for it, as it tells how the cursor
  // comes. That holds after a stop too: the completion still comes.
  if (state_ == State::starting || captureStartPending_) return;
  emitStarted();
}

void Session::emitStarted() {
  if (ended_ || startedEmitted_ || !startedUnixMs_ || !geometry_ || !params_ || !recorder_) return;
  startedEmitted_ = true;
  const auto& writer = recorder_->writer();
  emitEvent(startedEvent(*startedUnixMs_, *geometry_, *params_, writer->codec(), writer->bitrate(), cursorInVideo_));
  if (params_->cursorOut && cursorLogUnavailable_) emitEvent(noCursorLogWarning(*cursorLogUnavailable_));
}

void Session::handleFatal(const std::string& message, const std::string& code) {
  if (ended_ || state_ == State::idle || state_ == State::stopping) return;
  if (fatalMessage_) return;
  fatalMessage_ = message;
  emitError(message, code, /*fatal=*/true);
  stopRecording(2, "error");
}

void Session::resetSession() {
  state_ = State::idle;
  params_.reset();
  geometry_.reset();
  timeline_.reset();
  sampler_.reset();
  pattern_.reset();
  capture_.reset();
  windowPick_.reset();
  // Queued recorder work (a discard that outlasted its wait) keeps the
  // recorder until it has run.
  recorder_.reset();
  startedUnixMs_.reset();
  startedEmitted_ = false;
  cursorInVideo_ = false;
  cursorLogUnavailable_.reset();
  captureStartPending_ = false;
}

}  // namespace vireo
