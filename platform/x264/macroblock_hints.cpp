/*
 * Gathers damage as one byte per block until take() turns it into the encoder's flags, which have
 * the opposite sense, and resets it. While everywhere_ is set, single rectangles no longer matter
 * and are not recorded.
 */
#include "platform/x264/macroblock_hints.h"

#include <algorithm>

namespace vireo {

MacroblockHints::MacroblockHints(int width, int height)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      columns_((width_ + kBlock - 1) / kBlock),
      rows_((height_ + kBlock - 1) / kBlock),
      touched_(size_t(columns_) * size_t(rows_), 0) {}

void MacroblockHints::changed(const std::optional<std::vector<DamageRect>>& rects) {
  if (everywhere_) return;
  if (!rects) {
    everywhere_ = true;
    return;
  }
  for (const DamageRect& r : *rects) {
    // Clipped to the picture first: an area's damage may reach past it.
    const PixelRect c = intersection(r, PixelRect{0, 0, width_, height_});
    if (c.empty()) continue;
    const int x0 = c.x, y0 = c.y, x1 = c.x + c.width, y1 = c.y + c.height;
    // The last row comes from the last changed pixel: y 16 to 32 marks row 1 only, as 31 / 16 is
    // 1.
    for (int row = y0 / kBlock; row <= (y1 - 1) / kBlock; ++row) {
      uint8_t* line = touched_.data() + size_t(row) * size_t(columns_);
      std::fill(line + x0 / kBlock, line + (x1 - 1) / kBlock + 1, uint8_t(1));
    }
  }
}

std::optional<std::vector<uint8_t>> MacroblockHints::take() {
  std::optional<std::vector<uint8_t>> flags;
  if (!everywhere_ && std::find(touched_.begin(), touched_.end(), uint8_t(0)) != touched_.end()) {
    flags.emplace(touched_.size());
    std::transform(touched_.begin(), touched_.end(), flags->begin(),
                   [](uint8_t touched) { return touched ? uint8_t(0) : kConstant; });
  }
  std::fill(touched_.begin(), touched_.end(), uint8_t(0));
  everywhere_ = false;
  return flags;
}

}  // namespace vireo
