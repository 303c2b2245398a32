#include "tests/support/pulse_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vireo::test {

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

PulseServer::PulseServer() {
  std::string runtime = dir_.file("xdg");
  mkdir(runtime.c_str(), 0700);
  mkdir((runtime + "/pulse").c_str(), 0700);
  std::string socket = runtime + "/pulse/native";
  address_ = "unix:" + socket;
  const char* previous = std::getenv("PULSE_SERVER");
  if (previous) previousServer_ = previous;
  setenv("PULSE_SERVER", address_.c_str(), 1);

  const std::string sinkFormat = " rate=48000 format=float32le channels=2";
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{
          findProgram("pulseaudio"), "--daemonize=no", "--exit-idle-time=-1", "-n",
          "--use-pid-file=no", "--disable-shm=yes",
          "--log-target=file:" + dir_.file("pulse.log"),
          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
          "--load=module-null-sink sink_name=vireo_null" + sinkFormat,
          "--load=module-null-sink sink_name=vireo_tone" + sinkFormat,
          "--load=module-null-source source_name=vireo_mic"},
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime}});
  for (int i = 0; i < 100; ++i) {
    if (pactl({"info"}).exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pactl({"set-default-sink", "vireo_null"}).exitCode != 0 ||
      pactl({"set-default-source", "vireo_mic"}).exitCode != 0) {
    throw std::runtime_error("the private PulseAudio daemon did not start");
  }
}

PulseServer::~PulseServer() {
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
  return runProcess(argv, "", {{"PULSE_SERVER", address_}}, std::chrono::seconds(10));
}

void PulseServer::sendSignal(int number) { daemon_->sendSignal(number); }

void PulseServer::kill() {
  daemon_->sendSignal(SIGKILL);
  daemon_->wait(std::chrono::seconds(5));
}

}  // namespace vireo::test
