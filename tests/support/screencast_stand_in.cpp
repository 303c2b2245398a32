/*
 * Builds a private screen-cast stack from child processes that share one temporary folder and the
 * environment made by env(). The constructor starts the long-lived daemons in order of dependence,
 * then runs vireo --probe to learn the main display. startStream needs that display: it sizes the
 * producer by it, reads the producer's node id and hands the id to the portal. Failed starts are
 * not thrown but kept as text in failure_, so a caller checks failure() before going on. The
 * portal and the producer report back through files in the folder.
 */
#include "tests/support/screencast_stand_in.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vireo::test {
namespace {

using namespace std::chrono_literals;

// Polls every 20 ms. The constructor uses it to see a daemon's socket appear, which is its sign
// that the daemon has come up.
bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A daemon whose output goes to a log file: nobody reads its pipes, and a
// full pipe would stop it.
std::unique_ptr<Process> daemon(const std::filesystem::path& dir, const std::string& name,
                                const std::string& command, const std::map<std::string, std::string>& env) {
  const std::string log = (dir / (name + ".log")).string();
  // With exec the shell is replaced by the daemon, so the pid that Process holds, and kills, is
  // the daemon's own. The command is split by the shell, which is why it can be passed as one
  // string.
  return std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", "exec " + command + " >'" + log + "' 2>&1"},
                                   env);
}

}  // namespace

ScreenCastStandIn::ScreenCastStandIn(bool sessionManager) {
  char pattern[] = "/tmp/vireo-screencast-XXXXXX";
  // mkdtemp replaces the X's in the pattern itself, hence the writable array. env() builds its
  // paths from dir_, so it can be called only after this.
  dir_ = mkdtemp(pattern);
  std::filesystem::create_directories(dir_ / "run");
  chmod((dir_ / "run").c_str(), 0700);
  const auto e = env();
  // A bus that starts no services: the desktop's own portal, activated by a
  // call that comes before the stand-in's, would take its name.
  const std::filesystem::path config = dir_ / "bus.conf";
  // The stream is a temporary that closes at the end of this statement, so the configuration is
  // fully written before dbus-daemon reads it.
  std::ofstream(config) << "<busconfig><type>session</type><listen>" << e.at("DBUS_SESSION_BUS_ADDRESS")
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  bus_ = daemon(dir_, "dbus", "dbus-daemon --nofork --nopidfile --config-file=" + config.string(), e);
  // On this and the later failures the constructor returns early; the processes not yet started
  // stay null, and the destructor ends the others.
  if (!waitForPath(dir_ / "run" / "bus", 5s)) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  pipewire_ = daemon(dir_, "pipewire", "pipewire", e);
  if (!waitForPath(dir_ / "run" / "pipewire-0", 5s)) {
    failure_ = "pipewire did not start";
    return;
  }
  // Nothing waits for the session manager, so it may still be starting when the constructor
  // returns.
  if (sessionManager) wireplumber_ = daemon(dir_, "wireplumber", "wireplumber", e);
  // Only for its outputs: the frames come from the producer.
  weston_ = daemon(dir_, "weston",
                   "weston --backend=headless-backend.so --socket=wayland-vireo --width=1280 --height=720 --idle-time=0",
                   e);
  if (!waitForPath(dir_ / "run" / "wayland-vireo", 5s)) {
    failure_ = "weston did not start";
    return;
  }
  ProcessResult probe = runProcess({vireoBinary(), "--probe"}, "", e, 30s);
  auto events = probe.events();
  // The display list is expected in the first event; the probe's error output goes into the
  // failure text.
  if (events.empty() || !events[0].contains("displays")) {
    failure_ = "vireo --probe failed: " + probe.err;
    return;
  }
  for (const auto& d : events[0]["displays"]) {
    if (d.value("main", false)) main_ = d;
  }
  // main_ stays null unless a display is marked as main.
  if (main_.is_null()) failure_ = "vireo --probe lists no main display";
}

// Resetting a Process kills its child if it still runs, and does nothing for one that was never
// started.
ScreenCastStandIn::~ScreenCastStandIn() {
  // Children first, the bus and PipeWire last.
  portal_.reset();
  producer_.reset();
  weston_.reset();
  wireplumber_.reset();
  pipewire_.reset();
  bus_.reset();
  // The overload with an error code reports a failed removal instead of throwing, which a
  // destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Keeps state, configuration and data inside the folder too, so a run neither reads nor changes
// the user's own. tokenFile() relies on XDG_STATE_HOME being dir_/state.
std::map<std::string, std::string> ScreenCastStandIn::env() const {
  const std::string run = (dir_ / "run").string();
  return {{"XDG_RUNTIME_DIR", run},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run + "/bus"},
          {"WAYLAND_DISPLAY", "wayland-vireo"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"XDG_STATE_HOME", (dir_ / "state").string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
          {"XDG_DATA_HOME", (dir_ / "data").string()}};
}

// Needs a main display from the constructor: on a null main_, value() throws. The producer must
// come first, because the portal's command line carries its node id.
bool ScreenCastStandIn::startStream(const Options& options) {
  const int width = main_.value("pixelWidth", 0), height = main_.value("pixelHeight", 0);
  // The assignment destroys an earlier producer only after the new one has been started;
  // stopStream beforehand avoids the overlap.
  producer_ = std::make_unique<Process>(
      std::vector<std::string>{std::string(VIREO_TEST_TOOLS_DIR) + "/pw_test_producer", "--width",
                               std::to_string(width), "--height", std::to_string(height), "--fps",
                               std::to_string(options.fps), "--hold", std::to_string(options.hold), "--colors",
                               options.colors, "--cursor-log", (dir_ / "producer-cursor.txt").string(),
                               "--lose-first", options.loseFirstPictures ? "1" : "0", "--damage", options.damage ? "1" : "0",
                               "--buffers", std::to_string(options.buffers), "--fault", options.fault},
      env());
  if (!producer_->waitForOutput(1, "node ", 10s)) {
    failure_ = "the producer did not start";
    return false;
  }
  std::istringstream out(producer_->outputSoFar());
  std::string word, node;
  // Takes the word after "node"; output of "node 42" gives "42". If several are printed, the last
  // one counts.
  while (out >> word) {
    if (word == "node") out >> node;
  }
  // The portal announces the display's frame size, while the producer was given its pixel size. A
  // frame of 1280x720 with widthShift 10 is announced as "1290,720".
  const auto& frame = main_["frame"];
  std::vector<std::string> argv{"/usr/bin/python3", std::string(VIREO_SOURCE_DIR) + "/tests/tools/stand_in_portal.py",
                                "--node", node,
                                "--cursor-modes", std::to_string(options.cursorModes),
                                "--source-types", std::to_string(options.sourceTypes),
                                "--size",
                                std::to_string(frame["width"].get<int>() + options.widthShift) + "," +
                                    std::to_string(frame["height"].get<int>()),
                                "--answer", options.answer,
                                "--log", (dir_ / "portal.log").string()};
  if (options.position) {
    argv.push_back("--position");
    argv.push_back("0,0");
  }
  if (options.closeAfter) {
    argv.push_back("--close-after");
    argv.push_back(std::to_string(*options.closeAfter));
  }
  portal_ = std::make_unique<Process>(argv, env());
  if (!portal_->waitForOutput(1, "ready", 10s)) {
    failure_ = "the stand-in portal did not start";
    return false;
  }
  return true;
}

void ScreenCastStandIn::killProducer() {
  // Only sends the signal: producer_ stays set until stopStream, the next startStream or the
  // destructor.
  if (producer_) producer_->sendSignal(SIGKILL);
}

void ScreenCastStandIn::stopStream() {
  portal_.reset();
  producer_.reset();
}

// A log that does not exist yet gives an empty list. A line that is not valid JSON makes parse
// throw.
std::vector<nlohmann::json> ScreenCastStandIn::portalLog() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(dir_ / "portal.log");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

// Reads whitespace-separated numbers in threes and stops at the first incomplete group: "0.5 10 20
// 0.6 11" gives one position.
std::vector<std::array<double, 3>> ScreenCastStandIn::producerCursor() const {
  std::vector<std::array<double, 3>> positions;
  std::ifstream in(dir_ / "producer-cursor.txt");
  std::array<double, 3> p{};
  while (in >> p[0] >> p[1] >> p[2]) positions.push_back(p);
  return positions;
}

}  // namespace vireo::test
