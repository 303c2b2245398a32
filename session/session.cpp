/*
 * Takes in command lines, checks them and hands each to its handler, and ends the process. A line
 * is trimmed, sanitized as UTF-8, parsed and dispatched on its "cmd" string; a line that fails a
 * check gets an error event and leaves the session's state alone. The end of standard input acts
 * as a stop, or as an immediate exit when the session is idle.
 */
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

}  // namespace

std::string_view stateText(State state) {
  switch (state) {
    case State::idle: return "idle";
    case State::starting: return "starting";
    case State::recording: return "recording";
    case State::paused: return "paused";
    case State::stopping: return "stopping";
  }
  // Reached only by a value outside the enumerators.
  return "idle";
}

Session::Session(asio::io_context& mainQueue, Platform& platform, std::function<void(int)> exitProcess,
                 SessionTimings timings)
    : mainQueue_(mainQueue),
      platform_(platform),
      exitProcess_(std::move(exitProcess)),
      timings_(timings) {
  if (!exitProcess_) {
    exitProcess_ = [](int code) {
      // _exit does not flush stdio buffers, so this has to come first.
      std::fflush(nullptr);
      // Other threads (the stdin reader, platform threads) may still run:
      // end at once instead of running static destructors under them.
      _exit(code);
    };
  }
}

Session::~Session() = default;

void Session::handleLine(const std::string& rawLine) {
  const std::string line = sanitizeUtf8(trimmed(rawLine));
  if (line.empty()) return;

  // Without exceptions a parse failure comes back as a discarded value, which the next test
  // reports together with valid JSON that is no object, such as [1].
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
    endProcess(0);
    return;
  }
  requestStop("stdin closed");
}

void Session::endProcess(int code) {
  // An exitProcess that returns, as in tests, leaves the session alive, so the flag is set and
  // these timers are destroyed, which cancels their waits, before it is called.
  ended_ = true;
  noFramesTimer_.reset();
  finishWatchdog_.reset();
  mixTimer_.reset();
  exitProcess_(code);
}

}  // namespace vireo
