// H.264 through libx264 itself: the settings a writer's track uses, and per
// picture which macroblocks stayed the same (platform/x264/macroblock_hints.h),
// which the library's wrapper in libavcodec cannot pass on.
// One encoder is used on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media_writer.h"

struct x264_t;

namespace vireo {

class X264Encoder {
 public:
  struct Options {
    int keyFrameInterval = 60;  // frames
    int threads = 0;            // 0: as many as the library likes
    // Parameter sets once, in headers(), rather than before each key frame.
    bool globalHeader = true;
  };

  // An I420 picture in limited-range BT.709.
  struct Picture {
    const uint8_t* planes[3] = {};
    int strides[3] = {};
    int64_t pts = 0;  // track ticks
    bool key = false;  // an IDR frame
    // One byte a macroblock, row by row, MacroblockHints::kConstant where
    // it did not change since the last picture; null: unknown.
    const uint8_t* constantBlocks = nullptr;
  };

  // An encoded frame, Annex B; valid until the next call.
  struct Packet {
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
  };

  // Nullptr when the library refuses the settings.
  static std::unique_ptr<X264Encoder> open(const VideoTrackSettings& settings, const Options& options);
  ~X264Encoder();

  // SPS and PPS (Annex B) when the parameter sets go in the header.
  const std::vector<uint8_t>& headers() const { return headers_; }
  // The frames the encoder reorders by (0: none).
  int reorderDelay() const { return reorderDelay_; }

  // 1 with a packet in `out`, 0 when the encoder holds the picture for now,
  // negative on failure.
  int encode(const Picture& picture, Packet& out);
  // The frames held back, one a call: 1 with a packet, 0 once none is left.
  int flush(Packet& out);

 private:
  X264Encoder() = default;
  // Hands on an encoded frame of `size` bytes from `payload` (size 0: none).
  int take(const uint8_t* payload, int size, int64_t pts, int64_t dts, bool key, Packet& out);

  x264_t* encoder_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool hints_ = false;
  int reorderDelay_ = 0;
  std::vector<uint8_t> headers_;
  // The stream's SEI (the encoder's name and settings): kept out of the
  // header and sent with the first frame, as libavcodec does.
  std::vector<uint8_t> sei_;
  std::vector<uint8_t> firstPacket_;
};

}  // namespace vireo
