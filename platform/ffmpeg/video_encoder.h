// The video track of a writer: H.264 (libx264 itself, told which blocks
// stayed the same) or HEVC (libx265 through libavcodec) encoded from BGRA
// frames through the picture converter, each packet written to the muxer
// once the next one (or the end) gives its duration.
// Used on the writer's encoder thread once writing has started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/ffmpeg/fragment_muxer.h"
#include "platform/ffmpeg/picture_converter.h"
#include "platform/media_writer.h"
#include "platform/x264/macroblock_hints.h"
#include "platform/x264/x264_encoder.h"

namespace vireo {

class VideoEncoder {
 public:
  // Whether the encoder opens with exactly the settings the track will use.
  static bool canOpen(const VideoTrackSettings& settings, bool globalHeader);
  // The track on `muxer`, or nullptr when the encoder does not open.
  static std::unique_ptr<VideoEncoder> create(const VideoTrackSettings& settings, FragmentMuxer& muxer);

  const VideoTrackSettings& settings() const { return settings_; }
  // The newest frame's time in track ticks; -1 before the first.
  int64_t reached() const { return reached_; }

  // Encodes `frame` at `pts` (track ticks), or the last picture again when
  // `frame` is null (a still screen's repeat).
  int encode(const std::shared_ptr<PixelBuffer>& frame, int64_t pts);
  // Flushes the encoder; the last frame lasts until `endTicks` (-1: its own duration).
  int finish(int64_t endTicks);

 private:
  VideoEncoder(const VideoTrackSettings& settings, FragmentMuxer& muxer) : settings_(settings), muxer_(muxer) {}
  // HEVC's encoder through libavcodec.
  static int openCodec(const VideoTrackSettings& settings, bool globalHeader, ff::CodecContextPtr& out);
  static std::unique_ptr<X264Encoder> openX264(const VideoTrackSettings& settings, bool globalHeader);
  // The stream's parameters for H.264 straight from libx264.
  int describeX264Stream();
  int send(AVFrame* picture, bool key, bool repeat);
  int drain(bool flushing, int64_t endTicks);
  // Holds `packet_`, writing the one held before.
  int hold();
  int holdX264(const X264Encoder::Packet& out);
  int finishHeld(int64_t endTicks);
  int writeHeld(int64_t duration);

  VideoTrackSettings settings_;
  FragmentMuxer& muxer_;
  // One of the two.
  ff::CodecContextPtr encoder_;
  std::unique_ptr<X264Encoder> x264_;
  std::unique_ptr<MacroblockHints> hints_;
  AVStream* stream_ = nullptr;
  std::unique_ptr<PictureConverter> converter_;
  ff::PacketPtr packet_;
  // The newest packet, written once the next one (or the end) gives its duration.
  ff::PacketPtr held_;
  bool hasHeld_ = false;
  // The last key frame asked for: its time in track ticks, frames since.
  std::optional<int64_t> lastKeyPts_;
  int framesSinceKey_ = 0;
  int64_t reached_ = -1;
};

}  // namespace vireo
