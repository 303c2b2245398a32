// The developer's pointer and cursor tools: "--cursor-pos", "--cursor-warp X Y"
// and "--cursor-shapes [folder]".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vireo {

// A whole-text decimal number (sign, fraction, exponent); nothing for empty
// text, leading blanks or trailing characters.
std::optional<double> parseWholeNumber(const std::string& text);

// Each writes its result line and returns the exit code.
int runCursorPos(Platform& platform);
int runCursorWarp(Platform& platform, const std::vector<std::string>& args);
int runCursorShapes(Platform& platform, const std::vector<std::string>& args);

}  // namespace vireo
