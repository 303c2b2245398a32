// The FFmpeg contents of the opaque handles of platform/mix_media.h, shared
// by the mix reader and the mix writer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/ffmpeg_util.h"
#include "platform/mix_media.h"

namespace vireo {

namespace ff {
struct MixParametersDeleter {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using MixParametersPtr = std::unique_ptr<AVCodecParameters, MixParametersDeleter>;
}  // namespace ff

// The libraries print their own notes to standard error (encoder statistics,
// demuxer warnings); standard error carries only this program's diagnostic
// lines, and every failure reaches the caller as an error text instead.
inline void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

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
