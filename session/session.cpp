#include "session/session.h"

#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/decimal.h"
#include "common/utf8.h"
#include "common/version.h"
#include "platform/clock.h"
#include "session/event_stream.h"

namespace vireo {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The wall-clock moment of host time t, in whole milliseconds.
int64_t unixMsAt(double t) {
  const double h = hostTimeNow();
  const double u = wallTimeNow();
  return static_cast<int64_t>(roundHalfAway((u - (h - t)) * 1000));
}

}  // namespace

std::string_view stateText(State state) {
  switch (state) {
    case State::idle: return "idle";
    case State::starting: return "starting";
    case State::recording: return "recording";
    case State::paused: return "paused";
    case State::stopping: return "stopping";
  }
  return "idle";
}

Session::Session(asio::io_context& mainQueue, Platform& platform, std::function<void(int)> exitProcess)
    : mainQueue_(mainQueue), platform_(platform), exitProcess_(std::move(exitProcess)) {
  if (!exitProcess_) {
    exitProcess_ = [](int code) {
      std::fflush(nullptr);
      // Other threads (the stdin reader, platform threads) may still run:
      // end at once instead of running static destructors under them.
      _exit(code);
    };
  }
}

void Session::handleLine(const std::string& rawLine) {
  const std::string line = sanitizeUtf8(trimmed(rawLine));
  if (line.empty()) return;

  nlohmann::json command = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (command.is_discarded() || !command.is_object()) {
    emitError("not a JSON object: " + utf8Prefix(line, 200), "bad-json");
    return;
  }
  auto cmd = command.find("cmd");
  if (command.empty() || cmd == command.end() || !cmd->is_string()) {
    emitError("missing \"cmd\"", "bad-command");
    return;
  }
  const std::string name = cmd->get<std::string>();
  if (name == "start") {
    handleStart(command);
  } else if (name == "pause") {
    handlePause();
  } else if (name == "resume") {
    handleResume();
  } else if (name == "stop") {
    requestStop("stop");
  } else if (name == "status") {
    handleStatus();
  } else if (name == "exclude") {
    handleExclude(command);
  } else {
    emitError("unknown cmd \"" + name + "\"", "bad-command");
  }
}

void Session::handleStdinClosed() {
  logLine("stdin closed");
  if (state_ == State::idle) {
    exitProcess_(0);
    return;
  }
  requestStop("stdin closed");
}

void Session::handleStart(const nlohmann::json& command) {
  if (state_ != State::idle) {
    emitError("already " + std::string(stateText(state_)), "busy");
    return;
  }
  auto parsed = parseStartParams(command, *platform_.displays);
  if (auto* error = std::get_if<ArgError>(&parsed)) {
    emitError(error->description, error->code);
    return;
  }
  const auto& params = std::get<StartParams>(parsed);
  if (!params.debugPattern && !platform_.system->screenCaptureAllowed()) {
    emitError("Screen Recording permission is not granted to the app that launched vireo", "permission");
    return;
  }
  const DisplayInfo display = loadDisplayInfo(*platform_.displays, params.displayId);
  if (!resolveGeometry(display, params.rect)) {
    emitError("rect does not overlap display " + std::to_string(params.displayId), "bad-args");
    return;
  }
  // The recording pipeline is not wired into the session yet.
  emitError("recording is not available in this build", "capture-failed");
}

void Session::handlePause() {
  if ((state_ != State::recording && state_ != State::starting) || !timeline_) {
    emitError("not recording", "not-recording");
    return;
  }
  const double t = hostTimeNow();
  timeline_->pause(t);
  if (state_ == State::recording) state_ = State::paused;
  emitEvent(JsonObject{{"event", "paused"},
                       {"unixMs", unixMsAt(t)},
                       {"videoMs", decimalNumber(timeline_->position(t) * 1000, 1)}});
}

void Session::handleResume() {
  if (!timeline_ || !timeline_->isPaused() ||
      (state_ != State::paused && state_ != State::starting)) {
    emitError("not paused", "not-paused");
    return;
  }
  const double t = hostTimeNow();
  timeline_->resume(t);
  if (state_ == State::paused) state_ = State::recording;
  emitEvent(JsonObject{{"event", "resumed"},
                       {"unixMs", unixMsAt(t)},
                       {"videoMs", decimalNumber(timeline_->position(t) * 1000, 1)}});
}

void Session::handleStatus() {
  JsonObject event{{"event", "status"}, {"state", stateText(state_)}, {"version", toolVersion}};
  if (geometry_ && state_ != State::idle) {
    event.set("width", geometry_->width);
    event.set("height", geometry_->height);
    event.set("scale", geometry_->scale);
  }
  emitEvent(event);
}

void Session::handleExclude(const nlohmann::json& command) {
  if (state_ != State::recording && state_ != State::paused) {
    emitError("not recording", "not-recording");
    return;
  }
  emitError("exclude failed: not capturing", "capture-failed");
}

void Session::requestStop(const std::string& reason) {
  switch (state_) {
    case State::idle:
      writeShortStoppedAndExit(reason, 0, 0);
      return;
    case State::starting:
      stopAfterStart_ = true;
      return;
    case State::stopping:
      return;
    case State::recording:
    case State::paused:
      state_ = State::stopping;
      writeShortStoppedAndExit(reason, 0, fatalMessage_ ? 2 : 0);
      return;
  }
}

void Session::writeShortStoppedAndExit(const std::string& reason, int64_t frames, int exitCode) {
  emitEvent(JsonObject{{"event", "stopped"},
                       {"out", nullptr},
                       {"cursorOut", nullptr},
                       {"durationMs", 0},
                       {"frames", frames},
                       {"reason", reason}});
  exitProcess_(exitCode);
}

}  // namespace vireo
