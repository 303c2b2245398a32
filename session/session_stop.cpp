// Ending a recording: freeze the cut time, stop the source, let the recorder
// close the file, write the cursor log, report the mix made while recording
// (or, when that mix failed, mix the two audio tracks into one now), write
// the one "stopped" event and end the process.
#include <cmath>
#include <thread>

#include <asio/post.hpp>

#include "common/atomic_file.h"
#include "cursor/cursor_log.h"
#include "platform/clock.h"
#include "session/event_stream.h"
#include "session/session.h"
#include "session/session_events.h"

namespace vireo {
namespace {

int64_t elapsedMs(double fromWallSeconds) {
  return static_cast<int64_t>(std::trunc((wallTimeNow() - fromWallSeconds) * 1000));
}

}  // namespace

void Session::requestStop(const std::string& reason) {
  if (ended_) return;
  switch (state_) {
    case State::idle:
      writeShortStoppedAndExit(reason, 0, 0);
      return;
    case State::starting:
      stopAfterStart_ = true;
      // A start that waits on the user (a desktop's sharing dialog) gives up
      // now instead of keeping the dialog open; it then completes as a failure.
      if (capture_) capture_->cancelStart();
      if (windowPick_ && !recorder_) windowPick_->cancel();
      return;
    case State::stopping:
      return;
    case State::recording:
    case State::paused:
      stopRecording(fatalMessage_ ? 2 : 0, reason);
      return;
  }
}

void Session::stopRecording(int exitCode, const std::string& reason) {
  state_ = State::stopping;
  noFramesTimer_.reset();
  stillFrameTimer_.reset();
  const StopValues stop{exitCode, reason, hostTimeNow(), wallTimeNow()};
  if (sampler_) sampler_->stop();
  // Nothing taken after this moment is recorded, even if the source still delivers it.
  if (recorder_) recorder_->setCutoff(stop.hostTime);

  finishWatchdog_.emplace(mainQueue_, timings_.finishTimeout);
  finishWatchdog_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto session = weak.lock()) session->finishWatchdogFired();
  });

  if (!recorder_) {
    writeShortStoppedAndExit(reason, 0, exitCode);
    return;
  }
  if (captureStartPending_) {
    // The stream may not be stored yet; handleCaptureStarted stops it.
    stopAwaitingCaptureStart_ = stop;
    if (capture_) capture_->cancelStart();
    return;
  }
  stopSourceThenFinish(stop);
}

void Session::stopSourceThenFinish(const StopValues& stop) {
  // The source's completion runs on its own thread; the finish starts from the main queue.
  auto finishStep = [weak = weak_from_this(), &mainQueue = mainQueue_, stop] {
    asio::post(mainQueue, [weak, stop] {
      if (auto session = weak.lock()) session->finishRecording(stop);
    });
  };
  if (pattern_) {
    pattern_->stop(finishStep);
    return;
  }
  if (capture_ && capture_->stream()) {
    std::shared_ptr<CaptureStream> stream = capture_->takeStream();
    // The cut time already keeps out what the source still delivers, so a
    // source that cannot confirm its stop in time does not hold the file.
    sourceStopTimer_.emplace(mainQueue_, timings_.sourceStopLimit);
    sourceStopTimer_->async_wait([weak = weak_from_this(), stop](const std::error_code& error) {
      if (error) return;
      if (auto session = weak.lock()) session->sourceStopOverdue(stop);
    });
    // An error from stopping the stream changes nothing: the file is finished either way.
    stream->stopCapture([finishStep](std::optional<CaptureError>) { finishStep(); });
    return;
  }
  finishRecording(stop);
}

void Session::sourceStopOverdue(const StopValues& stop) {
  if (ended_ || finishStarted_) return;
  logLine("the capture did not confirm its stop; finishing the file without it");
  finishRecording(stop);
}

void Session::finishRecording(const StopValues& stop) {
  if (ended_ || finishStarted_) return;
  finishStarted_ = true;
  sourceStopTimer_.reset();
  recorder_->finish(stop.hostTime, [weak = weak_from_this(), &mainQueue = mainQueue_, stop](FinishResult result) {
    asio::post(mainQueue, [weak, stop, result = std::move(result)] {
      if (auto session = weak.lock()) session->handleFinished(result, stop);
    });
  });
}

void Session::finishWatchdogFired() {
  if (ended_ || mixing_) return;
  emitError("finishing the file took longer than 30 s", "finish-timeout", /*fatal=*/true);
  endProcess(4);
}

void Session::handleFinished(const FinishResult& result, const StopValues& stop) {
  if (ended_) return;
  switch (result.kind) {
    case FinishResult::Kind::failed:
      emitError("could not finish the file: " + result.message, "writer-failed", /*fatal=*/true);
      writeShortStoppedAndExit("error", recorder_->frames(), 3);
      return;
    case FinishResult::Kind::noFrames:
      if (!fatalMessage_) emitError("no frames were captured", "no-frames");
      writeShortStoppedAndExit(stop.reason, 0, stop.exitCode == 0 ? 1 : stop.exitCode);
      return;
    case FinishResult::Kind::done:
      break;
  }

  const auto& writer = recorder_->writer();
  // Closed and readable, but not made a plain MP4: said as it is, and the
  // exit code says the file could not be completed.
  const std::optional<std::string> notFinal = writer->notFinalReason();
  if (notFinal) emitWarning(notFinalMessage(*notFinal), "file-not-final");

  StoppedFacts facts;
  facts.out = params_->out;
  if (params_->cursorOut && sampler_) {
    // A window's samples are already in its own coordinates: its area starts at 0, 0.
    const Rect& area = geometry_->rect;
    const Rect logged = params_->recordsWindow() ? Rect{0, 0, area.width, area.height} : area;
    CursorLog log = buildCursorLog(*timeline_, sampler_->shapes().shapes(), params_->displayId, stop.hostTime,
                                   logged, geometry_->scale, sampler_->hz(), sampler_->track());
    if (auto error = writeFileAtomically(*params_->cursorOut, log.text)) {
      emitError("could not write the cursor file: " + *error, "cursor-failed");
    } else {
      facts.cursorOut = *params_->cursorOut;
      facts.cursorSamples = log.samples;
    }
  }
  facts.durationMs = result.durationMs;
  facts.width = geometry_->width;
  facts.height = geometry_->height;
  facts.frames = recorder_->frames();
  facts.dropped = recorder_->dropped();
  facts.scale = geometry_->scale;
  facts.finishMs = elapsedMs(stop.wallTime);
  facts.reason = stop.reason;
  facts.codec = writer->codec();
  facts.fatalMessage = fatalMessage_;
  facts.isFinal = !notFinal;
  JsonObject event = fullStoppedEvent(facts);

  const int64_t audioTracks = Mixdown::countAudioTracks(params_->out);
  switch (writer->mixAtFinish(audioTracks)) {
    case CaptureWriter::MixAtFinish::reportLiveMix:
      finishLiveMix(std::move(event), stop.exitCode, result.durationMs, writer->liveMix().value_or(0));
      return;
    case CaptureWriter::MixAtFinish::mixNow:
      startMix(std::move(event), stop.exitCode, result.durationMs);
      return;
    case CaptureWriter::MixAtFinish::none:
      break;
  }
  event.set("audioTracks", audioTracks);
  emitEvent(event);
  endProcess(notFinal ? 3 : stop.exitCode);
}

void Session::finishLiveMix(JsonObject event, int exitCode, double durationMs, int64_t limitedSamples) {
  // The mix was encoded while recording and the finished file holds it in
  // place of the sources: the stop only reports it.
  mixing_ = true;
  mixStartWall_ = wallTimeNow();
  mixExitCode_ = exitCode;
  emitEvent(JsonObject{{"event", "mixing"}, {"durationMs", decimalNumber(durationMs, 1)}});
  writeStoppedAndExit(std::move(event), true, 1, JsonObject{{"limitedSamples", limitedSamples}});
}

void Session::startMix(JsonObject event, int exitCode, double durationMs) {
  mixing_ = true;
  mixProgress_ = std::make_shared<Mixdown::Progress>();
  mixStartWall_ = wallTimeNow();
  mixExitCode_ = exitCode;
  mixEvent_ = std::move(event);
  emitEvent(JsonObject{{"event", "mixing"}, {"durationMs", decimalNumber(durationMs, 1)}});

  mixTimer_.emplace(mainQueue_, timings_.mixCheckInterval);
  armMixTimer();

  std::thread([weak = weak_from_this(), &mainQueue = mainQueue_, run = mixRunner, out = params_->out,
               progress = mixProgress_] {
    Mixdown::MixResult result = run(out, progress);
    asio::post(mainQueue, [weak, result = std::move(result)] {
      if (auto session = weak.lock()) session->handleMixResult(result);
    });
  }).detach();
}

void Session::armMixTimer() {
  mixTimer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    auto session = weak.lock();
    if (!session || !session->mixTimer_) return;
    session->checkMixStall();
    if (session->ended_ || session->mixAbandoned_ || !session->mixTimer_) return;
    // Each deadline follows the previous one, so the checks keep their rhythm.
    session->mixTimer_->expires_at(session->mixTimer_->expiry() + session->timings_.mixCheckInterval);
    session->armMixTimer();
  });
}

void Session::checkMixStall() {
  if (ended_ || mixAbandoned_ || !mixProgress_) return;
  if (mixProgress_->idleSeconds() <= timings_.mixStallSeconds) return;
  mixAbandoned_ = true;
  std::error_code ignored;
  std::filesystem::remove(Mixdown::mixTempURL(params_->out), ignored);
  emitEvent(JsonObject{
      {"event", "warning"}, {"code", "mix-failed"}, {"message", "the audio mix stalled for 30 s; kept both tracks"}});
  writeStoppedAndExit(std::move(*mixEvent_), false, 2, {});
}

void Session::handleMixResult(const Mixdown::MixResult& result) {
  if (ended_ || mixAbandoned_) return;
  mixTimer_.reset();
  std::string failure;
  if (const auto* output = std::get_if<Mixdown::Output>(&result)) {
    if (auto error = Mixdown::replaceWithMix(params_->out, *output)) {
      failure = error->description;
    } else {
      writeStoppedAndExit(std::move(*mixEvent_), true, 1, JsonObject{{"limitedSamples", output->limitedSamples}});
      return;
    }
  } else {
    failure = std::get<Mixdown::MixError>(result).description;
  }
  emitEvent(JsonObject{
      {"event", "warning"}, {"code", "mix-failed"}, {"message", "audio mix failed, kept both tracks: " + failure}});
  writeStoppedAndExit(std::move(*mixEvent_), false, Mixdown::countAudioTracks(params_->out), {});
}

void Session::writeStoppedAndExit(JsonObject event, bool mixed, int64_t audioTracks, const JsonObject& extra) {
  completeStoppedEvent(event, mixed, audioTracks, elapsedMs(mixStartWall_), extra);
  emitEvent(event);
  endProcess(mixExitCode_);
}

void Session::writeShortStoppedAndExit(const std::string& reason, int64_t frames, int exitCode) {
  emitEvent(shortStoppedEvent(reason, frames));
  endProcess(exitCode);
}

}  // namespace vireo
