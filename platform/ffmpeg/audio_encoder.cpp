/*
 * Carries float samples through a FIFO and an AAC codec into a queue of packets, then to the
 * muxer. append goes by way of the resampler, which places samples by time, while
 * appendInterleaved writes straight to the FIFO. Both then encode whole frames, and packets wait
 * in pending_ until the limit passes them. Positions count samples at the track's rate, with sent_
 * as the place of the next frame. Failures come back as negative FFmpeg codes, and finish comes
 * last because it flushes the codec.
 */
#include "platform/ffmpeg/audio_encoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>

namespace vireo {

namespace {

constexpr int kAacFrame = 1024;
// Gaps and overlaps in an audio track longer than this (seconds) become
// silence or are cut; shorter ones are rounding.
constexpr double kAudioTimingSlack = 0.001;

}  // namespace

std::unique_ptr<AudioEncoder> AudioEncoder::create(const AudioTrackSettings& settings, FragmentMuxer& muxer) {
  if (settings.channels < 1 || settings.sampleRate < 1) return nullptr;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return nullptr;
  std::unique_ptr<AudioEncoder> a(new AudioEncoder(settings, muxer));
  a->encoder_.reset(avcodec_alloc_context3(codec));
  if (!a->encoder_) return nullptr;
  AVCodecContext* enc = a->encoder_.get();
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = settings.sampleRate;
  av_channel_layout_default(&enc->ch_layout, settings.channels);
  enc->bit_rate = settings.bitRate;
  enc->time_base = AVRational{1, settings.sampleRate};
  // Must be set before the codec opens, which is when it produces the header data that
  // avcodec_parameters_from_context copies below.
  if (muxer.needsGlobalHeader()) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(enc, codec, nullptr) < 0) return nullptr;
  a->lead_ = std::max(enc->initial_padding, 0);
  a->fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, settings.channels, kAacFrame * 4));
  a->frame_.reset(av_frame_alloc());
  a->packet_.reset(av_packet_alloc());
  if (!a->fifo_ || !a->frame_ || !a->packet_) return nullptr;
  // The stream last: a track that fails before it leaves no stream behind.
  a->stream_ = muxer.addStream();
  if (!a->stream_) return nullptr;
  a->stream_->time_base = enc->time_base;
  if (avcodec_parameters_from_context(a->stream_->codecpar, enc) < 0) return nullptr;
  return a;
}

int64_t AudioEncoder::queued() const { return sent_ + av_audio_fifo_size(fifo_.get()); }

int AudioEncoder::append(const AudioSampleBuffer& b, int64_t pts, int64_t limit) {
  int rate = static_cast<int>(std::lround(b.format->sampleRate));
  // May flush the old resampler's tail into the FIFO, so it has to run before the new buffer's
  // time is set.
  int rc = configureResampler(rate, b.format->channels);
  if (rc < 0) return rc;
  // Resampler time unit: 1 / (input rate × output rate) seconds.
  int64_t startAtInput = av_rescale(pts, rate, 1);
  // A pts of 48000 on a 48000 Hz track with 44100 Hz input becomes 48000 × 44100 units, which is
  // one second.
  swr_next_pts(swr_.get(), startAtInput);
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(b.data->data())};
  rc = pullResampled(in, static_cast<int>(b.numSamples));
  if (rc < 0) return rc;
  rc = encodeFromFifo(false, -1);
  return rc < 0 ? rc : writeBefore(limit);
}

int AudioEncoder::appendInterleaved(const std::vector<float>& pcm, int64_t frames, int64_t limit) {
  if (frames > 0) {
    // The encoder takes planes.
    const int channels = settings_.channels;
    planes_.resize(channels);
    std::vector<void*> planes(channels);
    for (int c = 0; c < channels; ++c) {
      planes_[c].resize(static_cast<size_t>(frames));
      // For stereo, frame 3 of channel 1 comes from pcm[3 * 2 + 1], index 7.
      for (int64_t i = 0; i < frames; ++i) planes_[c][i] = pcm[static_cast<size_t>(i * channels + c)];
      planes[c] = planes_[c].data();
    }
    if (av_audio_fifo_write(fifo_.get(), planes.data(), static_cast<int>(frames)) < frames) return AVERROR(ENOMEM);
  }
  int rc = encodeFromFifo(false, -1);
  return rc < 0 ? rc : writeBefore(limit);
}

int AudioEncoder::configureResampler(int rate, int channels) {
  if (swr_ && swrRate_ == rate && swrChannels_ == channels) return 0;
  if (swr_) {
    // Samples still delayed in the old resampler belong before the new format's first ones.
    int rc = pullResampled(nullptr, 0);
    if (rc < 0) return rc;
  }
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, channels);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, settings_.sampleRate, &inLayout,
                               AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  ff::SwrPtr swr(raw);
  if (rc < 0) return rc;
  // Timestamp-driven: gaps become silence and overlaps are cut, so every
  // buffer lands at its own time on the track.
  av_opt_set_double(swr.get(), "min_comp", kAudioTimingSlack, 0);
  av_opt_set_double(swr.get(), "min_hard_comp", kAudioTimingSlack, 0);
  rc = swr_init(swr.get());
  if (rc < 0) return rc;
  // The resampler's clock starts where the track currently ends.
  int64_t position = sent_ + av_audio_fifo_size(fifo_.get());
  // Lets the first buffer be compared with the track's end: on an empty track a first pts of 4800
  // at 48000 Hz yields 4800 samples of silence.
  swr_next_pts(swr.get(), position * rate);
  swr_ = std::move(swr);
  swrRate_ = rate;
  swrChannels_ = channels;
  return 0;
}

// Feeds `count` input frames, or with null input flushes the resampler, looping while the output
// comes back full because more may remain. planes_ is scratch space shared with appendInterleaved.
int AudioEncoder::pullResampled(const uint8_t** in, int count) {
  int capacity = swr_get_out_samples(swr_.get(), count);
  if (capacity < 0) return capacity;
  capacity += kAacFrame;
  int channels = settings_.channels;
  planes_.resize(channels);
  std::vector<uint8_t*> out(channels);
  for (int c = 0; c < channels; ++c) {
    planes_[c].resize(capacity);
    out[c] = reinterpret_cast<uint8_t*>(planes_[c].data());
  }
  for (;;) {
    int got = swr_convert(swr_.get(), out.data(), capacity, in, count);
    if (got < 0) return got;
    if (got > 0) {
      int rc = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out.data()), got);
      if (rc < 0) return rc;
    }
    // Input is consumed by the first call; later calls only drain.
    if (in != nullptr || got < capacity) break;
  }
  return 0;
}

int AudioEncoder::encodeFromFifo(bool all, int64_t endSamples) {
  for (;;) {
    int available = av_audio_fifo_size(fifo_.get());
    // With sent_ at 2048 and an end of 2500, at most 452 samples are taken; an end already passed
    // gives 0 rather than a negative count.
    if (endSamples >= 0) available = static_cast<int>(std::min<int64_t>(available, std::max<int64_t>(endSamples - sent_, 0)));
    if (available == 0 || (!all && available < kAacFrame)) break;
    int count = std::min(available, kAacFrame);
    AVFrame* f = frame_.get();
    // Drops last round's buffers, which the codec may still reference, so a new block is allocated
    // instead of overwriting them.
    av_frame_unref(f);
    f->nb_samples = count;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = settings_.sampleRate;
    int rc = av_channel_layout_copy(&f->ch_layout, &encoder_->ch_layout);
    if (rc < 0) return rc;
    rc = av_frame_get_buffer(f, 0);
    if (rc < 0) return rc;
    rc = av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->data), count);
    if (rc < 0) return rc;
    // The mix sees exactly what the source track encodes, at the same place.
    if (tap_) tap_(sent_, reinterpret_cast<const float* const*>(f->extended_data), settings_.channels, count);
    f->pts = sent_;
    sent_ += count;
    rc = avcodec_send_frame(encoder_.get(), f);
    if (rc < 0) return rc;
    rc = drain();
    if (rc < 0) return rc;
  }
  return 0;
}

int AudioEncoder::drain() {
  for (;;) {
    int rc = avcodec_receive_packet(encoder_.get(), packet_.get());
    // EAGAIN means the codec wants more input and EOF that it is fully flushed; neither is a
    // failure.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    ff::PacketPtr packet(av_packet_alloc());
    if (!packet) return AVERROR(ENOMEM);
    av_packet_move_ref(packet.get(), packet_.get());
    pending_.push_back(std::move(packet));
  }
}

int AudioEncoder::writePacket(AVPacket* packet) {
  // With a lead of 1024, a first packet at -1024 is stored at 0. This changes the packet, so it
  // may go through here once.
  packet->pts += lead_;
  packet->dts += lead_;
  return muxer_.write(packet, encoder_->time_base, stream_);
}

int AudioEncoder::writeBefore(int64_t limit) {
  while (!pending_.empty()) {
    AVPacket* p = pending_.front().get();
    // A packet at 1024 lasting 1024 ends at 2048: it goes out at a limit of 2048 but stays at
    // 2047. Stopping at the first that stays keeps the packets in order.
    if (p->pts + p->duration > limit) break;
    int rc = writePacket(p);
    pending_.pop_front();
    if (rc < 0) return rc;
  }
  return 0;
}

int AudioEncoder::finish(int64_t endSamples) {
  int rc = 0;
  if (swr_) rc = pullResampled(nullptr, 0);
  if (rc < 0) return rc;
  // A track that got no samples at all is left empty rather than filled with silence.
  const bool hasAudio = sent_ > 0 || av_audio_fifo_size(fifo_.get()) > 0;
  if (endSamples >= 0 && hasAudio) {
    // A track that stopped short of the end is silent until it: every
    // track lasts as long as the file.
    int64_t missing = endSamples - sent_ - av_audio_fifo_size(fifo_.get());
    // For an end of 48000 with 46080 sent and 500 waiting, 1420 samples are missing and go in as
    // 1024 and 396.
    if (missing > 0) {
      std::vector<float> silence(static_cast<size_t>(std::min<int64_t>(missing, kAacFrame)), 0.0f);
      std::vector<void*> planes(settings_.channels, silence.data());
      while (missing > 0) {
        int n = static_cast<int>(std::min<int64_t>(missing, kAacFrame));
        rc = av_audio_fifo_write(fifo_.get(), planes.data(), n);
        if (rc < 0) return rc;
        missing -= n;
      }
    }
  }
  rc = encodeFromFifo(true, endSamples);
  // A null frame tells the codec to give up its delayed packets; it accepts no samples afterwards.
  if (rc >= 0) rc = avcodec_send_frame(encoder_.get(), nullptr);
  if (rc >= 0) rc = drain();
  if (rc < 0) return rc;
  // Nothing plays after the end: packets from it on are dropped and the one
  // across it lasts only until it (a shortened last sample duration).
  for (auto& packet : pending_) {
    AVPacket* p = packet.get();
    if (endSamples >= 0) {
      if (p->pts >= endSamples) break;
      // A packet at 47104 lasting 1024 with an end of 48000 is cut to 896.
      p->duration = std::min<int64_t>(p->duration, endSamples - p->pts);
    }
    rc = writePacket(p);
    if (rc < 0) return rc;
  }
  pending_.clear();
  return 0;
}

}  // namespace vireo
