// The "start" command's keys validated into StartParams, or the ArgError that
// the start handler reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture/capture_request.h"
#include "common/geometry.h"
#include "platform/display_service.h"

namespace vireo {

// The capture's part (display, fps, windows, audio, cursor) comes from
// CaptureRequest, which the screen-capture source takes.
struct StartParams : CaptureRequest {
  std::filesystem::path out;
  std::optional<std::filesystem::path> cursorOut;
  std::optional<std::filesystem::path> cursorsDir;
  std::optional<Rect> rect;  // global display space, points
  std::string codec = "auto";
  bool debugPattern = false;
};

struct ArgError {
  std::string description;
  std::string code;
};

using StartParamsResult = std::variant<StartParams, ArgError>;

// The numbers of a JSON array as unsigned 32-bit window numbers, in order;
// other elements are skipped, and anything but an array gives none.
std::vector<uint32_t> windowNumbers(const nlohmann::json& list);

// Checks run in a fixed order; the first failure is the result.
StartParamsResult parseStartParams(const nlohmann::json& command, DisplayService& displays);

}  // namespace vireo
