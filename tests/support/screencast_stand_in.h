// A private screen-cast stack without a real desktop, for tests of the
// Wayland capture path: a session bus, PipeWire and WirePlumber in a private
// runtime folder, a headless weston for the outputs, the test producer
// (tests/tools/pw_test_producer) as the monitor's stream, and the stand-in
// ScreenCast portal (tests/tools/stand_in_portal.py) handing that stream out.
// Ends only its own processes, when destroyed.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace vireo::test {

class ScreenCastStandIn {
 public:
  struct Options {
    std::string answer = "accept";  // accept, deny, fail, never
    std::optional<double> closeAfter;
    // The portal's stream width off the truth by this much (another monitor).
    int widthShift = 0;
    std::string colors = "ff0000,00ff00,0000ff";
    double hold = 0.7;
    int fps = 30;
    // The producer loses its pictures until the stream pauses and resumes.
    bool loseFirstPictures = false;
    // The producer says where each picture changed.
    bool damage = true;
    // The producer's buffers: 2 leave none for vireo to keep, so every frame is copied.
    int buffers = 4;
    // The portal's AvailableCursorModes (1 hidden, 2 drawn in, 4 metadata).
    int cursorModes = 7;
    // The portal's AvailableSourceTypes (1 monitors, 2 windows).
    int sourceTypes = 3;
    // Whether the stream has a position (KDE's has none).
    bool position = true;
    // A fault of the producer's damage (pw_test_producer --fault): "skip"
    // or "under"; none by default.
    std::string fault;
  };

  // Starts the bus, PipeWire, WirePlumber (unless `sessionManager` is false:
  // then nothing links a stream) and weston; `failure()` says what did not
  // start.
  explicit ScreenCastStandIn(bool sessionManager = true);
  ~ScreenCastStandIn();

  // Starts the producer (sized like the main display) and the portal.
  bool startStream(const Options& options);
  // Kills the producer the way a crashed compositor goes.
  void killProducer();
  // Ends the portal (and a new one can be started with startStream).
  void stopStream();

  const std::string& failure() const { return failure_; }
  // The environment vireo runs in.
  std::map<std::string, std::string> env() const;
  std::filesystem::path dir() const { return dir_; }
  std::filesystem::path tokenFile() const { return dir_ / "state" / "vireo" / "screencast.json"; }
  // The portal's calls so far, one JSON object each.
  std::vector<nlohmann::json> portalLog() const;
  // The producer's cursor positions: (pts seconds, x, y).
  std::vector<std::array<double, 3>> producerCursor() const;
  // The main display as `vireo --probe` lists it.
  const nlohmann::json& mainDisplay() const { return main_; }

 private:
  std::filesystem::path dir_;
  std::string failure_;
  nlohmann::json main_;
  std::unique_ptr<Process> bus_, pipewire_, wireplumber_, weston_, producer_, portal_;
};

}  // namespace vireo::test
