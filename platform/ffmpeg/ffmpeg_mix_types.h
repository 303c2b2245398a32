// The FFmpeg contents of the opaque handles of platform/mix_media.h, shared
// by the mix reader and the mix writer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/mix_media.h"

namespace vireo {

namespace ff {
struct MixParametersDeleter {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using MixParametersPtr = std::unique_ptr<AVCodecParameters, MixParametersDeleter>;
}  // namespace ff

struct MixTrackFormat {
  struct SideData {
    AVPacketSideDataType type;
    std::vector<uint8_t> bytes;
  };
  ff::MixParametersPtr parameters;
  AVRational timeBase{0, 1};
  std::vector<SideData> sideData;  // stream side data except the display matrix
};

struct MixPacket {
  ff::PacketPtr packet;  // times in timeBase
  AVRational timeBase{0, 1};
};

}  // namespace vireo
