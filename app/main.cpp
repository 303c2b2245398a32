// Entry point: the first argument chooses the mode; every one-shot mode ends
// the process with its own exit code.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cursor_tools.h"
#include "app/mixdown_mode.h"
#include "app/probe.h"
#include "common/version.h"
#include "platform/platform.h"
#include "selftest/self_test.h"
#include "session/command_channel.h"
#include "session/event_stream.h"

namespace {

// Printed straight after "vireo" and the version, so the text opens with a space and completes
// that first line.
constexpr const char* kHelpLines =
    " — screen capture without the cursor + a cursor log (X11 and Wayland desktops on Linux)\n"
    "  vireo --probe                 one JSON line: permission, displays\n"
    "  vireo --selftest <out.mp4>    write ~3 s of generated frames through the capture's writer\n"
    "  vireo --mixdown <file.mp4>    mix the audio tracks into one AAC track (as at stop), video untouched\n"
    "  vireo                         session: JSON commands on stdin, JSON events on stdout\n"
    "See man vireo and README.md.";

}  // namespace

int main(int argc, char** argv) {
  using namespace vireo;
  // The program name is dropped: args[0] is the mode and its operands start at args[1]. Functions
  // given the whole vector count the mode too, so a warp with X and Y has a size of 3.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Reading args[0] below relies on runSession not coming back, since the vector is empty in this
  // case.
  if (args.empty()) runSession();  // never returns

  const std::string& mode = args[0];
  Platform& platform = defaultPlatform();
  if (mode == "--probe") {
    emitEvent(buildProbeReport(platform));
    return 0;
  }
  if (mode == "--selftest") {
    // The self test gets the operands without the mode: "--selftest out.mp4" passes one element,
    // and "--selftest" alone passes an empty list.
    const SelfTestOutcome outcome = runSelfTest(platform, {args.begin() + 1, args.end()});
    // The exit code decides between report and error, and is then returned unchanged either way.
    if (outcome.exitCode == 0) {
      emitEvent(outcome.report);
    } else {
      emitError(outcome.errorMessage, outcome.errorCode);
    }
    return outcome.exitCode;
  }
  if (mode == "--mixdown") return runMixdown(args);
  if (mode == "--version") {
    std::printf("%s\n", toolVersion);
    return 0;
  }
  if (mode == "--cursor-pos") return runCursorPos(platform);
  if (mode == "--cursor-warp") return runCursorWarp(platform, args);
  if (mode == "--cursor-shapes") return runCursorShapes(platform, args);
  if (mode == "--help" || mode == "-h") {
    std::printf("vireo %s%s\n", toolVersion, kHelpLines);
    return 0;
  }
  // An unknown mode ends with 64, the same code that runCursorWarp and runMixdown return for bad
  // arguments.
  emitError("unknown argument " + mode + " (try --help)", "bad-args");
  return 64;
}
