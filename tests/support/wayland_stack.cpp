/*
 * Runs a shell script that brings up a private Wayland desktop, and keeps the script's standard
 * input open for as long as the desktop should live. The constructor picks the script, waits for
 * it to print "ready" and only then reads the client environment from the env file in the stack's
 * folder. The compositor is reached through a pid file there.
 */
#include "tests/support/wayland_stack.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/media_probe.h"

namespace vireo::test {

WaylandStack::WaylandStack(const Options& options) {
  std::vector<std::string> argv;
  // The first match decides: kde wins over swayChosenOutput, and the mutter options count only
  // when neither is set.
  if (options.kde) {
    argv = {std::string(VIREO_SOURCE_DIR) + "/tests/support/kde-stack.sh", dir_.path()};
    pidFile_ = "kwin.pid";
  } else if (options.swayChosenOutput) {
    // The portal backend gets the test-only DMA-BUF shim: this machine has no GPU.
    argv = {std::string(VIREO_SOURCE_DIR) + "/tests/support/sway-stack.sh", dir_.path(), *options.swayChosenOutput,
            std::string(VIREO_TEST_TOOLS_DIR) + "/libscreencopy_dmabuf_shim.so", options.swaySecondMode};
    pidFile_ = "sway.pid";
  } else {
    argv = {std::string(VIREO_SOURCE_DIR) + "/tests/support/wayland-stack.sh", dir_.path()};
    if (options.dataHome) {
      argv.push_back("--data-home");
      argv.push_back(*options.dataHome);
    }
    if (options.fractional) argv.push_back("--fractional");
    if (options.shell) argv.push_back("--shell");
    argv.push_back("--");
    argv.insert(argv.end(), options.mutterArgs.begin(), options.mutterArgs.end());
    pidFile_ = "mutter.pid";
  }
  script_ = std::make_unique<Process>(argv);
  // The script gives up by itself after 20 s (60 s for gnome-shell); a slow machine gets a margin.
  if (!script_->waitForOutput(1, "ready", std::chrono::seconds(options.shell ? 80 : 40))) {
    // A throwing constructor gets no destructor call, so the script is told to clean up here.
    // Waiting for it also collects the error output for the message.
    script_->closeStdin();
    const ProcessResult result = script_->wait(std::chrono::seconds(15));
    throw std::runtime_error("the private Wayland desktop did not start: " + result.err);
  }
  std::ifstream file(dir_.file("env"));
  for (std::string line; std::getline(file, line);) {
    // Splits at the first '=' only, since values may hold more:
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus keeps "unix:path=/x/bus" whole.
    const auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

void WaylandStack::killCompositor() { signalCompositor(SIGKILL); }

void WaylandStack::signalCompositor(int signal) {
  std::ifstream file(dir_.file(pidFile_));
  pid_t pid = 0;
  // Does nothing when the file is missing or unreadable. Zero and negative numbers are refused
  // because kill would take them as process groups.
  if (file >> pid && pid > 0) kill(pid, signal);
}

WaylandStack::~WaylandStack() {
  // The script ends its processes when its input closes; killing the script
  // itself would leave them running.
  script_->closeStdin();
  // Waits before dir_ is destroyed, as the script's processes work in that folder; after 20 s the
  // script is killed.
  script_->wait(std::chrono::seconds(20));
}

void expectCaptureEndedFatally(const ProcessResult& run, const std::string& out) {
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  const auto errors = eventsNamed(run.events(), "error");
  // ASSERT leaves the function here, so errors[0] below exists.
  ASSERT_FALSE(errors.empty()) << run.out;
  EXPECT_EQ(errors[0]["code"], "capture-failed");
  // rfind from position 0 can match only at the start, so 0 means the message has this prefix.
  EXPECT_EQ(errors[0].value("message", "").rfind("capture stopped: ", 0), 0u) << errors[0];
  EXPECT_TRUE(errors[0].value("fatal", false));
  EXPECT_GE(decodedVideoFrames(out), 1);
}

}  // namespace vireo::test
