// PNG encoding of an 8-bit RGBA image (straight, not premultiplied alpha).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vireo {

// The PNG file bytes of width × height pixels given row by row from the top,
// 4 bytes R, G, B, A each; nothing on failure or for an empty image.
std::optional<std::string> encodePng(const uint8_t* rgba, int width, int height);

}  // namespace vireo
