/*
 * Picks the main output, places outputs relative to it, and derives pixel sizes and scale from the
 * mode after its transform.
 */
#include "platform/wayland/output_layout.h"

namespace vireo::wayland {

uint32_t displayIdForName(std::string_view name) {
  uint32_t hash = 2166136261u;
  for (char c : name) {
    // Where char is signed, a non-ASCII byte would sign-extend without the cast and change the id.
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

// The result points into `outputs`, so it lasts only while that vector is unchanged.
const Output* mainOutput(const std::vector<Output>& outputs, const std::optional<std::string>& primary) {
  if (primary) {
    for (const auto& o : outputs) {
      if (o.name == *primary) return &o;
    }
  }
  for (const auto& o : outputs) {
    if (o.x == 0 && o.y == 0) return &o;
  }
  return outputs.empty() ? nullptr : &outputs.front();
}

Rect globalFrame(const Output& output, const Output& main) {
  // An output left of the main one gets a negative x: 0 against 1920 gives -1920.
  return Rect{double(output.x) - main.x, double(output.y) - main.y, double(output.width), double(output.height)};
}

int32_t pixelWidth(const Output& output) {
  return output.transform % 2 ? output.modeHeight : output.modeWidth;
}

int32_t pixelHeight(const Output& output) {
  return output.transform % 2 ? output.modeWidth : output.modeHeight;
}

double pixelsPerPoint(const Output& output) {
  // 3840 pixels over 2560 points gives 1.5.
  if (output.width > 0 && pixelWidth(output) > 0) return double(pixelWidth(output)) / output.width;
  return output.integerScale > 0 ? output.integerScale : 1.0;
}

}  // namespace vireo::wayland
