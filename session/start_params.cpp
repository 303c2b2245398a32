/*
 * Turns the JSON of a start command into a StartParams, or into the ArgError of the first check
 * that fails. The checks run in a fixed order: output path, window choice, display, area, frame
 * rate, excluded windows, codec, then the optional settings. Values that choose what is recorded
 * are refused when malformed, while several others of the wrong JSON type are skipped and leave
 * the default standing. The display service is asked only once the path and window choice have
 * passed. Nothing is created on disk here.
 */
#include "session/start_params.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/paths.h"

namespace vireo {
namespace {

using nlohmann::json;

// A number's plain text: 5 for 5 and 5.0, 5.5 for 5.5.
std::string numberText(const json& value) {
  // Integers keep their own digits; going through double would round ids above 2^53.
  if (value.is_number_integer()) return value.dump();
  const double d = value.get<double>();
  // Below 1e15 a double holds whole numbers exactly and the cast to long long cannot overflow.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<long long>(d));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Strings come out without JSON quotes, so a refused displayId of "abc" reads as abc in the
// message; other values appear as JSON text, such as true.
std::string plainText(const json& value) {
  if (value.is_number()) return numberText(value);
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string idList(const std::vector<uint32_t>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

// An unsigned 32-bit number from a JSON number: fraction discarded, wrapped
// like an integer conversion.
uint32_t toUInt32(double d) {
  // Converting an out-of-range double to an integer is undefined, so each range is tested before
  // its cast.
  if (!std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  if (t >= 0 && t <= 4294967295.0) return static_cast<uint32_t>(t);
  // Going through int64_t makes the wrap well defined: -1 becomes 4294967295. Values outside both
  // ranges, such as 4294967296, give 0.
  if (t < 0 && t >= -2147483648.0) return static_cast<uint32_t>(static_cast<int64_t>(t));
  return 0;
}

// JSON true/false or the number 1/0; anything else is false.
bool flag(const json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() == 1.0;
  return false;
}

// A missing key, a non-string and an empty string all mean "not asked for", not an error.
std::optional<std::filesystem::path> optionalLocation(const json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_string()) return std::nullopt;
  const auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return fileLocation(text);
}

// A number, or a boolean counted as 0 or 1.
std::optional<double> numberOrBool(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// An explicit null counts as absent, so a host may send the key without choosing anything.
bool present(const json& command, const char* key) {
  auto it = command.find(key);
  return it != command.end() && !it->is_null();
}

// "window": an X window id, or "pick" for the desktop's dialog. It takes the
// place of a display and an area, so naming those too is a mistake.
std::optional<ArgError> readWindowChoice(const json& command, StartParams& params) {
  auto window = command.find("window");
  if (window == command.end() || window->is_null()) return std::nullopt;
  if (present(command, "displayId") || present(command, "rect")) {
    return ArgError{"window can't be combined with displayId or rect", "bad-args"};
  }
  if (window->is_string() && window->get<std::string>() == "pick") {
    params.windowPick = true;
    return std::nullopt;
  }
  if (window->is_number()) {
    const double d = window->get<double>();
    // Unlike the exclusion list, nothing is rounded or wrapped here: 0, -1 and 7.5 fall through to
    // the error.
    if (d >= 1 && d <= 4294967295.0 && d == std::trunc(d)) {
      params.windowId = static_cast<uint32_t>(d);
      return std::nullopt;
    }
  }
  return ArgError{"window must be a window id or \"pick\"", "bad-args"};
}

}  // namespace

// Elements that are not numbers are skipped without an error, and anything but an array gives an
// empty list. Order and duplicates are kept.
std::vector<uint32_t> windowNumbers(const nlohmann::json& list) {
  std::vector<uint32_t> ids;
  if (!list.is_array()) return ids;
  for (const auto& element : list) {
    if (element.is_number()) ids.push_back(toUInt32(element.get<double>()));
  }
  return ids;
}

StartParamsResult parseStartParams(const json& command, DisplayService& displays) {
  StartParams params;

  auto out = command.find("out");
  // Searching backwards from position 0 tests only the first character, so "a/b" and an empty
  // string are both refused.
  if (out == command.end() || !out->is_string() || out->get<std::string>().rfind('/', 0) != 0) {
    return ArgError{"\"out\" must be an absolute path", "bad-args"};
  }
  params.out = std::filesystem::path(out->get<std::string>());

  if (auto error = readWindowChoice(command, params)) return *error;

  auto listed = displays.activeDisplayList();
  // Without a list from the service no displayId can match, and the error then shows "[]".
  const std::vector<uint32_t> active = listed ? *listed : std::vector<uint32_t>{};
  params.displayId = displays.mainDisplayId();

  if (auto id = command.find("displayId"); id != command.end() && !id->is_null()) {
    bool accepted = false;
    if (id->is_number()) {
      const double d = id->get<double>();
      if (d >= 0 && d <= 4294967295.0) {
        // The cast drops a fraction, so 1.9 selects display 1 if that is active.
        const auto value = static_cast<uint32_t>(d);
        for (uint32_t a : active) accepted = accepted || a == value;
        if (accepted) params.displayId = value;
      }
    }
    if (!accepted) {
      return ArgError{"display " + plainText(*id) + " is not connected (have " + idList(active) + ")",
                      "no-display"};
    }
  }

  if (auto rect = command.find("rect"); rect != command.end() && !rect->is_null()) {
    if (!rect->is_object()) return ArgError{"rect must be an object or null", "bad-args"};
    const ArgError needs{"rect needs numeric x, y, width, height (≥ 2)", "bad-args"};
    double v[4];
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int k = 0; k < 4; ++k) {
      auto it = rect->find(keys[k]);
      if (it == rect->end()) return needs;
      auto n = numberOrBool(*it);
      if (!n) return needs;
      v[k] = *n;
    }
    // Written as negated comparisons so that NaN is refused too. x and y have no limit here and
    // may be negative.
    if (!(v[2] >= 2) || !(v[3] >= 2)) return needs;
    params.rect = Rect{v[0], v[1], v[2], v[3]};
  }

  if (auto fps = command.find("fps"); fps != command.end() && fps->is_number()) {
    double d = std::trunc(fps->get<double>());
    if (std::isnan(d)) d = 60;
    // Capping before the cast keeps the value within int: 29.97 gives 29, 0.5 gives 1 and 1000
    // gives 240.
    d = std::min(d, 240.0);
    params.fps = d < 1 ? 1 : static_cast<int>(d);
  }

  if (auto ids = command.find("excludeWindowIds"); ids != command.end()) params.excludeWindowIds = windowNumbers(*ids);
  // Tests the converted list, so an empty array or one without numbers is accepted beside a
  // window.
  if (params.recordsWindow() && !params.excludeWindowIds.empty()) {
    return ArgError{"excludeWindowIds can't be used when recording one window", "bad-args"};
  }

  // An unknown name is refused, but a value that is not a string leaves the default codec.
  if (auto codec = command.find("codec"); codec != command.end() && codec->is_string()) {
    const auto text = codec->get<std::string>();
    if (text != "auto" && text != "h264" && text != "hevc") {
      return ArgError{"codec must be auto, h264 or hevc", "bad-args"};
    }
    params.codec = text;
  }

  params.cursorOut = optionalLocation(command, "cursorOut");
  params.cursorsDir = optionalLocation(command, "cursorsDir");
  params.systemAudio = flag(command, "systemAudio");
  params.microphone = flag(command, "microphone");
  params.debugShowCursor = flag(command, "debugShowCursor");
  if (auto mic = command.find("micDeviceId"); mic != command.end() && mic->is_string()) {
    params.micDeviceId = mic->get<std::string>();
  }
  if (auto source = command.find("debugSource"); source != command.end() && source->is_string()) {
    params.debugPattern = source->get<std::string>() == "pattern";
  }
  return params;
}

}  // namespace vireo
