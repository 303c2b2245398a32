// A private PulseAudio server for one test, so a test may suspend, stop or
// kill it without touching anyone else's: the PulseAudio daemon, or PipeWire
// with its PulseAudio server as desktops run it. It has a null sink
// "vireo_null" (the default sink; its monitor records what is played into
// it) and a second null sink "vireo_tone" whose monitor stands in for a named
// microphone; sinks run at 48 kHz float. The PulseAudio daemon also has a
// null source "vireo_mic" (the default source).
// While it lives, PULSE_SERVER of this process points at it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo::test {

class PulseServer {
 public:
  enum class Kind { pulseaudio, pipewire };

  // Throws std::runtime_error when the server does not come up.
  explicit PulseServer(Kind kind = Kind::pulseaudio);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket>", as PULSE_SERVER takes it.
  const std::string& address() const { return address_; }
  // Runs pactl against this server; its result.
  ProcessResult pactl(const std::vector<std::string>& args) const;
  void sendSignal(int number);
  // Kills the daemon (SIGKILL) and waits for it (the PulseAudio daemon only).
  void kill();

 private:
  TempDir dir_;
  std::string address_;
  std::optional<std::string> previousServer_;
  Kind kind_;
  std::unique_ptr<Process> daemon_;
};

// The full path of a program on PATH; throws when it is missing.
std::string findProgram(const std::string& name);

}  // namespace vireo::test
