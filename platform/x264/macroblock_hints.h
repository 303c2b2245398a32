// Which 16x16 macroblocks of the encoder's picture stayed the same since the
// picture last handed to the encoder, from the damage the frames came with.
// The encoder skips such blocks without looking at them. Changes are
// gathered until a picture is handed on, since the encoder compares with
// the picture it had last, not with the frames dropped or repeated between.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/frame_damage.h"

namespace vireo {

class MacroblockHints {
 public:
  static constexpr int kBlock = 16;
  // A block's flag when it did not change (x264's X264_MBINFO_CONSTANT).
  static constexpr uint8_t kConstant = 1;

  MacroblockHints(int width, int height);

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // The picture changed in `rects` (in its pixels; parts outside are
  // ignored), or anywhere when there are none to tell.
  void changed(const std::optional<std::vector<DamageRect>>& rects);
  // The flags for the picture handed on now, row by row: kConstant on
  // every block untouched since the last one handed on, 0 elsewhere.
  // Nothing when every block changed or where is unknown (the encoder then
  // looks at every block, cheaper than with an array of zeros). Gathering
  // starts afresh.
  std::optional<std::vector<uint8_t>> take();

 private:
  int width_;
  int height_;
  int columns_;
  int rows_;
  // One byte a block: 1 where it changed since the last picture handed on.
  std::vector<uint8_t> touched_;
  // Changed anywhere, or not known where: the first picture is new.
  bool everywhere_ = true;
};

}  // namespace vireo
