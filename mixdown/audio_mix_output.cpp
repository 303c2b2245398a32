/*
 * Pulls decoded buffers from each track, places them on a shared output timeline and adds them up
 * one output buffer at a time. copyNextSampleBuffer first reads every track far enough ahead
 * through place, then lets addInto consume the queued pieces, and only then advances position_,
 * which both helpers rely on. An empty result means the end or an error.
 */
#include "mixdown/audio_mix_output.h"

#include <algorithm>
#include <cstdio>

namespace vireo::Mixdown {

// With framesPerBuffer at 0 the first call would already return an empty buffer, which reads as
// the end; hence the minimum of 1.
AudioMixOutput::AudioMixOutput(std::vector<std::shared_ptr<MixReaderOutput>> tracks,
                               MixPcmFormat format, int64_t framesPerBuffer, int64_t maxGapFrames)
    : format_(format),
      framesPerBuffer_(std::max<int64_t>(1, framesPerBuffer)),
      maxGapFrames_(std::max<int64_t>(0, maxGapFrames)) {
  for (auto& output : tracks) tracks_.push_back(Track{std::move(output), {}, 0, false});
}

void AudioMixOutput::place(Track& track, const MixSample& buffer) {
  if (!buffer.pcm || buffer.format.channels != format_.channels || buffer.timescale <= 0) return;
  int64_t frames = buffer.numSamples();
  // At 48000 Hz, a pts of 500 in timescale 1000 becomes frame 24000; the 128-bit product cannot
  // overflow before the division.
  int64_t at =
      buffer.timescale == format_.sampleRate
          ? buffer.pts
          : int64_t(static_cast<__int128>(buffer.pts) * format_.sampleRate / buffer.timescale);
  if (at > track.end && at - track.end > maxGapFrames_) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", double(at - track.end) / format_.sampleRate);
    error_ = std::string("an audio track jumps ") + seconds +
             " s ahead, further than the video lasts: the file is damaged";
    return;
  }
  // Nothing before the file's zero, nothing already handed out, no sample
  // twice: the buffer's head is cut where it overlaps.
  int64_t start = std::max({at, track.end, position_});
  // With at = 100, 50 frames and track.end = 120, skip is 20: the piece starts at 120 with 30
  // frames, and end becomes 150.
  int64_t skip = start - at;
  if (skip >= frames) return;
  track.pieces.push_back(Piece{start, skip, frames - skip, buffer.pcm});
  track.end = start + frames - skip;
}

void AudioMixOutput::addInto(Track& track, float* sum, int64_t frames) {
  const int channels = format_.channels;
  const int64_t stop = position_ + frames;
  while (!track.pieces.empty()) {
    Piece& piece = track.pieces.front();
    // Pieces are queued in rising start order, so the later ones lie beyond this buffer too.
    if (piece.start >= stop) return;
    int64_t from = std::max(piece.start, position_);
    int64_t to = std::min(piece.start + piece.frames, stop);
    const float* src = piece.pcm->data() + (piece.first + (from - piece.start)) * channels;
    float* dst = sum + (from - position_) * channels;
    for (int64_t i = 0, n = (to - from) * channels; i < n; ++i) dst[i] += src[i];
    if (piece.start + piece.frames > stop) {
      // Keep the rest of this piece for the next buffer.
      int64_t used = stop - piece.start;
      piece.start += used;
      piece.first += used;
      piece.frames -= used;
      return;
    }
    track.pieces.pop_front();
  }
}

MixSample AudioMixOutput::copyNextSampleBuffer() {
  for (Track& track : tracks_) {
    // A gap moves end forward as well, so a late track counts as read ahead and its silence needs
    // no piece.
    while (!track.ended && error_.empty() && track.end - position_ < framesPerBuffer_) {
      MixSample next = track.output->copyNextSampleBuffer();
      if (next.empty()) {
        track.ended = true;
      } else {
        place(track, next);
      }
    }
  }
  if (!error_.empty()) return {};
  // An ended track may lie behind position_; starting from 0 ignores its negative remainder.
  int64_t frames = 0;
  for (const Track& track : tracks_) frames = std::max(frames, track.end - position_);
  frames = std::min(frames, framesPerBuffer_);
  if (frames <= 0) return {};

  auto sum = std::make_shared<std::vector<float>>(size_t(frames * format_.channels), 0.0f);
  for (Track& track : tracks_) addInto(track, sum->data(), frames);
  MixSample buffer = MixSample::pcmAt(std::move(sum), format_, position_);
  position_ += frames;
  return buffer;
}

}  // namespace vireo::Mixdown
