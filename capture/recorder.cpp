#include "capture/recorder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vireo {

std::optional<AudioSampleBuffer> retimeSampleBuffer(const AudioSampleBuffer& buffer, MediaTime newStart) {
  if (!buffer.presentationTime.isValid() || !newStart.isValid()) return std::nullopt;
  // One timing entry per buffer: shifting it by (newStart - its time) puts
  // it at newStart exactly, on newStart's scale.
  AudioSampleBuffer copy = buffer;  // shares the samples
  copy.presentationTime = newStart;
  return copy;
}

std::optional<AudioSampleBuffer> sliceSamples(const AudioSampleBuffer& buffer, int64_t first, int64_t count) {
  if (!buffer.format || !buffer.data || !buffer.presentationTime.isValid()) return std::nullopt;
  const double rate = buffer.format->sampleRate;
  const int channels = buffer.format->channels;
  if (!(rate >= 1) || channels < 1 || first < 0 || count < 1 || count > buffer.numSamples - first) {
    return std::nullopt;
  }
  const size_t from = static_cast<size_t>(first) * channels;
  const size_t to = static_cast<size_t>(first + count) * channels;
  if (buffer.data->size() < to) return std::nullopt;
  AudioSampleBuffer part = buffer;
  part.data = std::make_shared<const std::vector<float>>(buffer.data->begin() + from, buffer.data->begin() + to);
  part.numSamples = count;
  const int32_t scale = buffer.presentationTime.timescale;
  part.presentationTime = MediaTime::fromSeconds(buffer.presentationTime.seconds() + first / rate, scale);
  if (buffer.duration.isValid()) part.duration = MediaTime::fromSeconds(count / rate, buffer.duration.timescale);
  return part;
}

Recorder::Recorder(std::shared_ptr<CaptureWriter> writer, std::shared_ptr<Timeline> timeline)
    : writer_(std::move(writer)),
      timeline_(std::move(timeline)),
      cutoff_(std::numeric_limits<double>::infinity()) {}

double Recorder::cutoff() const {
  std::lock_guard<std::mutex> guard(cutoffLock_);
  return cutoff_;
}

void Recorder::setCutoff(double hostTime) {
  std::lock_guard<std::mutex> guard(cutoffLock_);
  cutoff_ = hostTime;
}

void Recorder::recordVideoFrame(std::shared_ptr<PixelBuffer> buffer, double h) {
  if (closed_) return;
  if (h > cutoff()) return;
  if (frames() == 0) timeline_->fixOrigin(h);
  std::optional<double> v = timeline_->videoTime(h);
  if (!v) return;
  MediaTime time = MediaTime::fromSeconds(*v, CaptureWriter::kVideoTimeScale);
  if (time.isValid() && time.value <= lastValue_ && lastWasRepeat_) {
    // Taken before a still-screen repeat that the queue ran first: the new
    // picture follows the repeat by one tick instead of being lost.
    time = MediaTime{lastValue_ + 1, CaptureWriter::kVideoTimeScale};
    v = time.seconds();
  }
  if (!time.isValid() || time.value <= lastValue_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AppendResult result = writer_->appendVideo(buffer, time, false);
  switch (result.kind) {
    case AppendResult::Kind::appended: {
      const bool first = frames_.fetch_add(1, std::memory_order_relaxed) == 0;
      lastValue_ = time.value;
      lastOut_ = *v;
      lastBuffer_ = std::move(buffer);
      lastWasRepeat_ = false;
      // Reported for the first frame actually written, even when the frame
      // that fixed the origin was dropped: the host waits for this call.
      if (first && onFirstFrame) onFirstFrame(timeline_->origin().value_or(h));
      break;
    }
    case AppendResult::Kind::notReady:
      dropped_.fetch_add(1, std::memory_order_relaxed);
      break;
    case AppendResult::Kind::failed:
      closed_ = true;
      if (onFatal) onFatal("video write failed: " + result.message);
      break;
  }
}

void Recorder::recordAudio(const AudioSampleBuffer& buffer, AudioTrack track) {
  if (closed_ || frames() < 1) return;
  if (!writer_->hasAudioInput(track)) return;
  if (!buffer.dataReady) return;
  double p = buffer.presentationTime.seconds();
  if (!std::isfinite(p)) return;
  if (p > cutoff()) return;

  double d = buffer.duration.seconds();
  if (!std::isfinite(d) || d <= 0) {
    double rate = buffer.format ? buffer.format->sampleRate : 48000.0;
    if (!(rate >= 1)) rate = 1;
    d = static_cast<double>(buffer.numSamples) / rate;
  }

  const AudioSampleBuffer* kept = &buffer;
  std::optional<AudioSampleBuffer> trimmed;
  std::optional<AudioSampleBuffer> shortened;
  double keptFrom = p;  // host time of the first sample kept
  std::optional<double> start = timeline_->videoTime(p);
  if (!start) {
    // Begun before the first frame or inside a pause, but reaching past it:
    // the samples from there on belong to the recording. The first kept
    // sample is the first one at or after that moment (within a thousandth
    // of a sample, the rounding of host times).
    std::optional<double> from = timeline_->nextRecorded(p);
    if (!from || *from >= p + d || !buffer.format) return;
    const double rate = buffer.format->sampleRate;
    const auto count = static_cast<int64_t>(std::ceil((*from - p) * rate - 1e-3));
    trimmed = sliceSamples(buffer, count, buffer.numSamples - count);
    std::optional<double> at = timeline_->videoTime(*from);
    if (!trimmed || !at) return;
    const double cut = count / rate;
    start = *at + std::max(0.0, p + cut - *from);
    d -= cut;
    kept = &*trimmed;
    keptFrom = p + cut;
  }
  double s = *start;

  auto end = audioEnd_.find(track);
  if (end != audioEnd_.end() && end->second > s) {
    if (s < end->second - kAudioOverlapLimit) return;
    s = end->second;
  }

  // Reaching into a pause that begins after it (a closed one, or the open
  // one): the samples from there on were taken in the pause. Left in, they
  // would push the audio after the resume later at every pause. The cut is
  // made where the pause sits in the file, so audio that was moved to its
  // track's end comes back in step there too.
  std::optional<double> pauseAt = timeline_->nextPauseAt(keptFrom);
  if (pauseAt && s + d > *pauseAt && kept->format) {
    const double rate = kept->format->sampleRate;
    const auto count = static_cast<int64_t>(std::ceil((*pauseAt - s) * rate - 1e-3));
    if (count < 1) return;
    if (count < kept->numSamples) {
      shortened = sliceSamples(*kept, 0, count);
      if (!shortened) return;
      kept = &*shortened;
      d = count / rate;
    }
  }

  std::optional<AudioSampleBuffer> copy =
      retimeSampleBuffer(*kept, MediaTime::fromSeconds(s, kAudioTimeScale));
  if (!copy) return;
  AppendResult result = writer_->appendAudio(*copy, track);
  switch (result.kind) {
    case AppendResult::Kind::appended:
      audioEnd_[track] = s + d;
      break;
    case AppendResult::Kind::notReady:
      break;
    case AppendResult::Kind::failed:
      closed_ = true;
      if (onFatal) onFatal(std::string(audioTrackName(track)) + " audio write failed: " + result.message);
      break;
  }
}

void Recorder::repeatStillFrame(double h) {
  if (closed_ || frames() < 1 || !lastBuffer_) return;
  if (h > cutoff()) return;
  std::optional<double> v = timeline_->videoTime(h);
  if (!v || *v - lastOut_ < kStillFrameSeconds) return;
  appendRepeat(*v, false);
}

bool Recorder::appendRepeat(double at, bool wait) {
  MediaTime time = MediaTime::fromSeconds(at, CaptureWriter::kVideoTimeScale);
  if (!time.isValid() || time.value <= lastValue_) return false;
  AppendResult result = writer_->appendRepeat(time, wait);
  switch (result.kind) {
    case AppendResult::Kind::appended:
      frames_.fetch_add(1, std::memory_order_relaxed);
      lastValue_ = time.value;
      lastOut_ = at;
      lastWasRepeat_ = true;
      return true;
    case AppendResult::Kind::notReady:
      // A busy encoder: the next call tries again.
      return false;
    case AppendResult::Kind::failed:
      // The finish's repeats (already closed) report nothing, as its last repeat.
      if (!closed_ && onFatal) onFatal("video write failed: " + result.message);
      closed_ = true;
      return false;
  }
  return false;
}

void Recorder::finish(double stopHostTime, std::function<void(FinishResult)> completion) {
  setCutoff(stopHostTime);
  // The reference keeps the recorder until the body ran, whoever lets go first.
  queue_.async([this, keep = weak_from_this().lock(), stopHostTime, completion = std::move(completion)] {
    finishBody(stopHostTime, completion);
  });
}

void Recorder::finishBody(double h, const std::function<void(FinishResult)>& completion) {
  closed_ = true;
  if (frames() < 1) {
    writer_->cancel();
    lastBuffer_.reset();
    completion(FinishResult::noFrames());
    return;
  }
  int fps = writer_->fps();
  double fi = 1.0 / (fps < 2 ? 1 : fps);
  double p = timeline_->position(h);
  double end = p <= lastOut_ + fi ? lastOut_ + fi : p;
  // A still screen since the last repeat (or a run without repeats, such as
  // the self-test's simulated clock): the repeats it would have had, so no
  // sample outlasts kLongestFrameSeconds however long the screen stood still.
  while (lastBuffer_ && end - fi - lastOut_ > kLongestFrameSeconds) {
    if (!appendRepeat(lastOut_ + kLongestFrameSeconds, true)) break;
  }
  // The screen stood still: repeat the last frame one interval before the
  // end so players show it until then.
  if (end - lastOut_ > 1.5 * fi && lastBuffer_) {
    double r = end - fi;
    MediaTime time = MediaTime::fromSeconds(r, CaptureWriter::kVideoTimeScale);
    if (time.isValid() && time.value > lastValue_) {
      if (writer_->appendVideo(lastBuffer_, time, true).kind == AppendResult::Kind::appended) {
        frames_.fetch_add(1, std::memory_order_relaxed);
        lastValue_ = time.value;
        lastOut_ = r;
      }
    }
  }
  lastBuffer_.reset();
  writer_->finish(end, [end, completion](std::optional<std::string> error) {
    if (error) {
      completion(FinishResult::failed(*error));
    } else {
      completion(FinishResult::done(end * 1000.0));
    }
  });
}

void Recorder::discard() {
  queue_.async([this, keep = weak_from_this().lock()] {
    closed_ = true;
    writer_->cancel();
  });
}

}  // namespace vireo
