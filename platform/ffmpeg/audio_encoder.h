// An AAC track of a writer: float PCM resampled onto the track's timeline
// (gaps become silence, overlaps are cut), encoded in frames of 1024
// samples, and muxed once the packets end before the newest video frame,
// which the end of the file cannot precede. The live mix feeds one of these
// as well. Used on the writer's encoder thread once writing has started.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/ffmpeg/fragment_muxer.h"
#include "platform/media_writer.h"

namespace vireo {

class AudioEncoder {
 public:
  // Sees every frame of samples the track encodes, where it encodes it:
  // position (samples), one plane per channel, channels, count.
  using Tap = std::function<void(int64_t, const float* const*, int, int)>;

  // The track on `muxer`, or nullptr.
  static std::unique_ptr<AudioEncoder> create(const AudioTrackSettings& settings, FragmentMuxer& muxer);

  const AudioTrackSettings& settings() const { return settings_; }
  AVStream* stream() const { return stream_; }
  // The encoder's priming delay. Its first packet starts this long before
  // track time 0; packets are stored `lead` later (media time starts at 0)
  // and the track's edit list starts presentation at media time `lead`.
  int64_t lead() const { return lead_; }
  // Samples handed to the encoder so far.
  int64_t sent() const { return sent_; }
  // Samples taken so far (handed to the encoder or waiting for a whole frame).
  int64_t queued() const;
  void setTap(Tap tap) { tap_ = std::move(tap); }

  // Adds `buffer` at `pts` (samples at the track's rate) and encodes what
  // makes whole frames; muxes what ends before `limit`.
  int append(const AudioSampleBuffer& buffer, int64_t pts, int64_t limit);
  // Adds `frames` interleaved frames of the track's channel count after what
  // it holds, encodes and muxes what ends before `limit` (-1: nothing yet).
  int appendInterleaved(const std::vector<float>& pcm, int64_t frames, int64_t limit);
  // Muxes the packets that end before `limit`.
  int writeBefore(int64_t limit);
  // Encodes the rest, silent up to `endSamples` when the track stopped short
  // (-1: no end), and muxes everything before the end.
  int finish(int64_t endSamples);
  // Forgets the packets not yet muxed (the track will be left out).
  void dropPending() { pending_.clear(); }

 private:
  struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
  };
  using FifoPtr = std::unique_ptr<AVAudioFifo, FifoDeleter>;

  AudioEncoder(const AudioTrackSettings& settings, FragmentMuxer& muxer) : settings_(settings), muxer_(muxer) {}
  int configureResampler(int rate, int channels);
  int pullResampled(const uint8_t** in, int count);
  int encodeFromFifo(bool all, int64_t endSamples);
  int drain();
  int writePacket(AVPacket* packet);

  AudioTrackSettings settings_;
  FragmentMuxer& muxer_;
  ff::CodecContextPtr encoder_;
  AVStream* stream_ = nullptr;
  ff::SwrPtr swr_;
  int swrRate_ = 0;
  int swrChannels_ = 0;
  FifoPtr fifo_;
  ff::FramePtr frame_;
  ff::PacketPtr packet_;
  std::vector<std::vector<float>> planes_;
  // Samples handed to the encoder, 1/sampleRate s: the encoder's time is
  // the track's time, so no recorded sample is cut.
  int64_t sent_ = 0;
  int64_t lead_ = 0;
  // Encoded packets not yet muxed, in encoder time.
  std::deque<ff::PacketPtr> pending_;
  Tap tap_;
};

}  // namespace vireo
