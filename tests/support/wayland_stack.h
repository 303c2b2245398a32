// A private Wayland desktop for one test: GNOME's (tests/support/wayland-stack.sh:
// a session bus, PipeWire with wireplumber and a headless mutter in a folder
// of its own), a wlroots one (tests/support/sway-stack.sh: the same with a
// headless sway and xdg-desktop-portal-wlr) or KDE's (tests/support/kde-stack.sh:
// KWin's virtual output and xdg-desktop-portal-kde). Destroying it ends the processes
// it started, and only those.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo::test {

class WaylandStack {
 public:
  struct Options {
    // mutter's own options; none means one 1280x720 virtual monitor.
    std::vector<std::string> mutterArgs;
    // The portal's permission store folder (XDG_DATA_HOME); none = a fresh one.
    std::optional<std::string> dataHome;
    // mutter with fractional scaling on (its logical layout).
    bool fractional = false;
    // gnome-shell --headless instead of the bare mutter: the whole desktop,
    // whose portal dialog lists windows (slower to come up).
    bool shell = false;
    // Sway instead of mutter, with outputs HEADLESS-1 (1280x720 at 0,0) and
    // HEADLESS-2 (1024x768 at 1280,0); the portal's chooser answers this one
    // and appends a line to chooserLog() each time it is asked.
    std::optional<std::string> swayChosenOutput{};
    // Sway's HEADLESS-2 mode instead of 1024x768 ("1280x720": two monitors alike).
    std::string swaySecondMode = "1024x768";
    // KWin instead of mutter (tests/support/kde-stack.sh): one virtual
    // 1280x720 output, xdg-desktop-portal-kde.
    bool kde = false;
  };

  // Throws std::runtime_error (with the script's reason) when the desktop
  // does not come up.
  explicit WaylandStack(const Options& options);
  WaylandStack() : WaylandStack(Options{}) {}
  ~WaylandStack();
  WaylandStack(const WaylandStack&) = delete;
  WaylandStack& operator=(const WaylandStack&) = delete;

  // The environment for a client of this desktop (XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, XDG_DATA_HOME, ...).
  const std::map<std::string, std::string>& env() const { return env_; }
  // The stack's folder (logs/ holds each process's output).
  const std::string& dir() const { return dir_.path(); }
  std::string chooserLog() const { return dir_.file("chooser.log"); }
  // Kills the compositor at once, as a crash would; the rest keeps running.
  void killCompositor();
  // Sends the compositor `signal` (SIGSTOP freezes it, SIGCONT lets it go on).
  void signalCompositor(int signal);

 private:
  TempDir dir_;
  std::unique_ptr<Process> script_;
  std::map<std::string, std::string> env_;
  std::string pidFile_;
};

// A recording that its capture's end stopped: exit 2, a first error that is a
// fatal "capture-failed" whose message starts "capture stopped: ", and a
// file at `out` that still decodes.
void expectCaptureEndedFatally(const ProcessResult& run, const std::string& out);

}  // namespace vireo::test
