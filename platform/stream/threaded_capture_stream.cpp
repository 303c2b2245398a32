/*
 * Runs a capture on a thread of its own and ties that thread, the audio sources and the outputs
 * into one lifetime. Starting seals the outputs and launches the thread, which holds a reference
 * to the stream; frames and audio buffers then reach the outputs through one shared delivery
 * object. Stopping sets an atomic flag and signals an eventfd, joins the thread, then stops audio
 * and ends delivery. Errors found on other threads are stored under a lock and signalled through
 * the same descriptor.
 */
#include "platform/stream/threaded_capture_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/pulse/requested_audio.h"

namespace vireo {

ThreadedCaptureStream::ThreadedCaptureStream(std::weak_ptr<StreamDelegate> delegate, AudioSourceFactory audioSources,
                                             Codes codes)
    : delegate_(std::move(delegate)),
      audioSources_(std::move(audioSources)),
      codes_(codes),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ThreadedCaptureStream::~ThreadedCaptureStream() {
  stopRequested_ = true;
  wake();
  if (thread_.joinable()) {
    // The thread holds the stream: it may drop the last reference itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread can't join itself, and destroying a std::thread that is still joinable would
      // terminate the process.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  stopAudio();
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::optional<CaptureError> ThreadedCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                                   StreamOutputType type, SerialQueue& queue) {
  if (!outputs_->add(std::move(output), type, queue)) {
    return CaptureError{"outputs must be added before the capture starts", codes_.badConfiguration};
  }
  return std::nullopt;
}

void ThreadedCaptureStream::startCapture(CaptureCompletion completion) {
  {
    std::lock_guard<std::mutex> guard(startMutex_);
    if (started_) {
      // Completes on a separate thread, so the callback never runs inside this call or under
      // startMutex_; the code is copied so that the thread needs no stream.
      std::thread([completion = std::move(completion), code = codes_.badConfiguration] {
        completion(CaptureError{"the capture was started before", code});
      }).detach();
      return;
    }
    started_ = true;
    willStart();
  }
  outputs_->seal();
  // Keeps the join in stopCapture from touching thread_ while it is being assigned.
  std::lock_guard<std::mutex> guard(threadMutex_);
  thread_ = std::thread([self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->run(std::move(completion));
  });
}

void ThreadedCaptureStream::stopCapture(CaptureCompletion completion) {
  requestStop();
  // The join can block until run() returns, so it happens off the caller's thread. Audio stops
  // only after it, because run() could otherwise still add sources; delivery ends last, once
  // nothing produces buffers.
  std::thread([self = shared_from_this(), completion = std::move(completion)] {
    {
      std::lock_guard<std::mutex> guard(self->threadMutex_);
      if (self->thread_.joinable()) self->thread_.join();
    }
    self->stopAudio();
    self->outputs_->endDelivery();
    if (completion) completion(std::nullopt);
  }).detach();
}

void ThreadedCaptureStream::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
    // Already signalled to the limit: the thread wakes anyway.
  }
}

void ThreadedCaptureStream::clearWake() {
  uint64_t count = 0;
  // One read resets the eventfd counter, so three wakes before it count as one; with nothing
  // pending the non-blocking read returns at once.
  [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
}

void ThreadedCaptureStream::requestStop() {
  stopRequested_ = true;
  wake();
}

void ThreadedCaptureStream::reportStop(const CaptureError& error) {
  if (stopReported_.exchange(true)) return;
  if (stopRequested_) return;  // a stop the caller asked for is no failure
  if (auto delegate = delegate_.lock()) delegate->didStopWithError(error);
}

void ThreadedCaptureStream::reportWarning(const std::string& code, const std::string& message) {
  if (auto delegate = delegate_.lock()) delegate->didWarn(code, message);
}

void ThreadedCaptureStream::endWith(CaptureError error) {
  {
    std::lock_guard<std::mutex> guard(endMutex_);
    // Later errors are dropped: if both audio sources fail, the first text stays.
    if (ending_) return;
    ending_ = std::move(error);
  }
  wake();
}

std::optional<CaptureError> ThreadedCaptureStream::ending() const {
  std::lock_guard<std::mutex> guard(endMutex_);
  return ending_;
}

std::optional<CaptureError> ThreadedCaptureStream::startAudio(const StreamConfiguration& config) {
  for (const RequestedAudio& w : requestedAudioSources(config)) {
    auto source = audioSources_ ? audioSources_(w.options) : PulseAudioSource::create(w.options);
    if (!source) return CaptureError{"can't create an audio source", codes_.audioFailed};
    const StreamOutputType type = w.type;
    // The stream owns its sources and they keep these handlers, so a strong reference here would
    // be a cycle that keeps the stream alive.
    std::weak_ptr<ThreadedCaptureStream> weak = weak_from_this();
    auto error = source->start(
        [weak, type](const AudioSampleBuffer& buffer) {
          if (auto self = weak.lock()) {
            self->outputs_->deliver(type, [buffer, type](StreamOutput& o) { o.didOutputAudio(buffer, type); });
          }
        },
        [weak](const std::string& text) {
          if (auto self = weak.lock()) self->endWith({"audio capture failed: " + text, self->codes_.audioFailed});
        });
    if (error) return CaptureError{*error, codes_.audioFailed};
    std::lock_guard<std::mutex> guard(audioMutex_);
    audio_.push_back(std::move(source));
  }
  return std::nullopt;
}

void ThreadedCaptureStream::stopAudio() {
  std::vector<std::unique_ptr<PulseAudioSource>> sources;
  {
    std::lock_guard<std::mutex> guard(audioMutex_);
    // Emptying the list under the lock lets stop() block without holding it, and a repeated call
    // finds nothing left to stop.
    sources.swap(audio_);
  }
  for (auto& s : sources) s->stop();
}

void ThreadedCaptureStream::deliverFrame(std::shared_ptr<PixelBuffer> frame, double hostTime) {
  VideoSample sample{std::move(frame), hostTime, FrameStatus::complete};
  outputs_->deliver(StreamOutputType::screen, [sample](StreamOutput& o) { o.didOutputVideo(sample); });
}

}  // namespace vireo
