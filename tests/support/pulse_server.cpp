/*
 * Starts a PulseAudio or PipeWire server on a socket in a temporary folder and points PULSE_SERVER
 * of this process at it. The constructor returns only once pactl gets an answer and the default
 * devices are set; otherwise it throws. Every pactl run is given the socket's address, so that
 * address is fixed before the first poll. The destructor ends the server, then puts PULSE_SERVER
 * back.
 */
#include "tests/support/pulse_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vireo::test {

// The first PATH entry holding an executable of that name wins; an unset PATH falls back to
// /usr/bin:/bin.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps.sh installs it)");
}

PulseServer::PulseServer(Kind kind) : kind_(kind) {
  std::string runtime = dir_.file("xdg");
  mkdir(runtime.c_str(), 0700);
  mkdir((runtime + "/pulse").c_str(), 0700);
  std::string socket = runtime + "/pulse/native";
  address_ = "unix:" + socket;
  const char* previous = std::getenv("PULSE_SERVER");
  // Left empty when the variable was unset, so that the destructor can tell unsetting from
  // restoring.
  if (previous) previousServer_ = previous;
  setenv("PULSE_SERVER", address_.c_str(), 1);

  const std::string sinkFormat = " rate=48000 format=float32le channels=2";
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime}};
  if (kind == Kind::pulseaudio) {
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{
            findProgram("pulseaudio"), "--daemonize=no", "--exit-idle-time=-1", "-n",
            "--use-pid-file=no", "--disable-shm=yes",
            "--log-target=file:" + dir_.file("pulse.log"),
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
            "--load=module-null-sink sink_name=vireo_null" + sinkFormat,
            "--load=module-null-sink sink_name=vireo_tone" + sinkFormat,
            "--load=module-null-source source_name=vireo_mic"},
        env);
  } else {
    // Called only for the throw: a missing program is named here instead of showing up as a start
    // that times out.
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) findProgram(program);
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{findProgram("dbus-run-session"), "--", "/bin/sh",
                                 std::string(VIREO_SOURCE_DIR) + "/tests/tools/pipewire-session.sh"},
        env);
  }
  bool up = false;
  // Up to 200 pauses of 50 ms: 10 s, plus the time the pactl runs take.
  for (int i = 0; i < 200 && !up; ++i) {
    up = pactl({"info"}).exitCode == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The PulseAudio daemon got its sinks on the command line; PipeWire gets them by pactl, which
  // needs a server that answers.
  if (up && kind == Kind::pipewire) {
    for (const char* sink : {"vireo_null", "vireo_tone"})
      up = up && pactl({"load-module", "module-null-sink", std::string("sink_name=") + sink + sinkFormat})
                         .exitCode == 0;
  }
  // The session manager may take a moment to accept a default.
  bool defaults = false;
  for (int i = 0; i < 100 && up && !defaults; ++i) {
    // vireo_mic is loaded only for PulseAudio, so PipeWire is given no default source.
    defaults = pactl({"set-default-sink", "vireo_null"}).exitCode == 0 &&
               (kind == Kind::pipewire || pactl({"set-default-source", "vireo_mic"}).exitCode == 0);
    if (!defaults) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Also reached when the server never answered or a sink failed to load, because the loop above
  // is then skipped.
  if (!defaults) {
    throw std::runtime_error(kind == Kind::pulseaudio ? "the private PulseAudio daemon did not start"
                                                      : "the private PipeWire session did not start");
  }
}

PulseServer::~PulseServer() {
  // The PipeWire session stops its daemons when its input closes; killing
  // the shell would leave them running.
  if (kind_ == Kind::pipewire) {
    daemon_->closeStdin();
    daemon_->wait(std::chrono::seconds(10));
  }
  daemon_.reset();
  if (previousServer_) {
    setenv("PULSE_SERVER", previousServer_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

ProcessResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{findProgram("pactl")};
  argv.insert(argv.end(), args.begin(), args.end());
  // A pactl that hangs is killed after 10 s and gives exitCode -1, which the constructor counts as
  // a failed try.
  return runProcess(argv, "", {{"PULSE_SERVER", address_}}, std::chrono::seconds(10));
}

void PulseServer::sendSignal(int number) { daemon_->sendSignal(number); }

void PulseServer::kill() {
  daemon_->sendSignal(SIGKILL);
  daemon_->wait(std::chrono::seconds(5));
}

}  // namespace vireo::test
