// The displays of a Wayland desktop from what its outputs announce: pure
// functions over plain records, so the layout rules are tested without a
// compositor. Logical positions and sizes are the compositor's points; modes
// are pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"

namespace vireo::wayland {

// One output as wl_output and xdg-output describe it.
struct Output {
  std::string name;  // "DP-1", "Meta-0"; stable across sessions
  // Logical layout (points), from xdg-output; the compositor's own origin.
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  // Current mode in pixels as the panel scans out (before the transform).
  int32_t modeWidth = 0;
  int32_t modeHeight = 0;
  int32_t refreshMilliHz = 0;  // 0 when unknown
  int32_t transform = 0;       // wl_output.transform; odd values turn the panel by 90 degrees
  int32_t integerScale = 1;    // wl_output.scale, for outputs without a logical size
};

// 32-bit FNV-1a of the name: an id that stays the same across sessions and
// compositor restarts, as long as the output keeps its name.
uint32_t displayIdForName(std::string_view name);

// The main output: the one named `primary` (what the desktop marks as
// primary), else the one whose logical top-left is the compositor's origin,
// else the first; nullptr for none.
const Output* mainOutput(const std::vector<Output>& outputs, const std::optional<std::string>& primary);

// `output`'s logical rectangle in global display space: the main output's
// top-left is the origin (points, y down).
Rect globalFrame(const Output& output, const Output& main);

// The mode's size as the picture stands (a panel turned by 90 degrees swaps
// width and height).
int32_t pixelWidth(const Output& output);
int32_t pixelHeight(const Output& output);

// Pixels per point: the picture's width over the logical width (fractional
// where the desktop scales by a fraction); the integer scale when no
// logical size is known; never below or at 0.
double pixelsPerPoint(const Output& output);

}  // namespace vireo::wayland
