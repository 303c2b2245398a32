/*
 * Runs the pointer and cursor commands against the services of the Platform handed in, and turns
 * each outcome into a JSON event or an error plus an exit code. The position and warp commands ask
 * the pointer service why it might be unavailable before they use it, while the shapes command
 * passes the cursor service and an optional folder on to shapeReport.
 */
#include "app/cursor_tools.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "cursor/shape_report.h"
#include "session/event_stream.h"

namespace vireo {

std::optional<double> parseWholeNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  // strtod stops at the first character it cannot use, so "12px" leaves end at the "p" and is
  // refused; end still at begin means no number was found.
  if (end == begin || *end != '\0') return std::nullopt;
  return value;
}

int runCursorPos(Platform& platform) {
  if (auto why = platform.pointer->unavailable()) {
    emitError("can't read the pointer position: " + *why, "unsupported");
    return 1;
  }
  const Point location = platform.pointer->mouseLocation();
  const Rect main = platform.displays->displayBounds(platform.displays->mainDisplayId());
  // The y reported is the main display's height minus location.y: with a height of 1080, a
  // location.y of 200 comes out as 880.
  emitEvent(JsonObject{{"x", location.x}, {"y", main.height - location.y}});
  return 0;
}

int runCursorWarp(Platform& platform, const std::vector<std::string>& args) {
  std::optional<double> x, y;
  if (args.size() >= 3) {
    x = parseWholeNumber(args[1]);
    if (x) y = parseWholeNumber(args[2]);
  }
  if (!x || !y) {
    emitError("usage: --cursor-warp X Y", "bad-args");
    return 64;
  }
  // X11 has no separate mouse/pointer association to restore after a warp.
  const std::optional<std::string> why = platform.pointer->unavailable();
  if (why) logLine("can't move the pointer: " + *why);
  // A reason in why short-circuits the warp. The event is still written with ok false, and the
  // exit code is 1.
  const bool ok = !why && platform.pointer->warpPointer(Point{*x, *y});
  emitEvent(JsonObject{{"ok", ok}, {"x", *x}, {"y", *y}});
  return ok ? 0 : 1;
}

int runCursorShapes(Platform& platform, const std::vector<std::string>& args) {
  std::optional<std::string> folder;
  if (args.size() >= 2) folder = args[1];
  emitEvent(shapeReport(platform.cursors, folder));
  return 0;
}

}  // namespace vireo
