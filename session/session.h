// The one object of session mode: its state machine and the command
// handlers. Every member runs on the main queue, so no field needs a lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <nlohmann/json_fwd.hpp>

#include "capture/displays.h"
#include "capture/timeline.h"
#include "platform/platform.h"
#include "session/start_params.h"

namespace vireo {

enum class State { idle, starting, recording, paused, stopping };

std::string_view stateText(State state);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `exitProcess` ends the process with a code; tests replace it.
  Session(asio::io_context& mainQueue, Platform& platform,
          std::function<void(int)> exitProcess = nullptr);

  // One command line from standard input.
  void handleLine(const std::string& line);
  void handleStdinClosed();

  void handleStart(const nlohmann::json& command);
  void handlePause();
  void handleResume();
  void handleStatus();
  void handleExclude(const nlohmann::json& command);
  void requestStop(const std::string& reason);

  State state() const { return state_; }
  bool stopAfterStart() const { return stopAfterStart_; }

 private:
  void writeShortStoppedAndExit(const std::string& reason, int64_t frames, int exitCode);

  asio::io_context& mainQueue_;
  Platform& platform_;
  std::function<void(int)> exitProcess_;

  State state_ = State::idle;
  bool stopAfterStart_ = false;
  std::optional<StartParams> params_;
  std::optional<Geometry> geometry_;
  std::shared_ptr<Timeline> timeline_;
  std::optional<std::string> fatalMessage_;
};

}  // namespace vireo
