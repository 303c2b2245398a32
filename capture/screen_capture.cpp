/*
 * Runs a capture stream and hands its pictures and sound to the recorder. A start goes through
 * steps that each may end it: list the content, find the display, create the stream, add the
 * outputs, start; the outcome reaches the caller through one completion. Outputs are registered on
 * the recorder's queue, where its record methods must run. The first usable video frame fixes the
 * offset between stream time and host time, and audio is dropped until then. A cancel and a start
 * in progress meet through the fields under startMutex_.
 */
#include "capture/screen_capture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "common/diagnostic_line.h"
#include "platform/clock.h"
#include "platform/media_time.h"

namespace vireo {
namespace {

// The shortest text that reads back as the same double.
std::string shortestText(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer is large enough.
  // to_chars writes no terminator, so the string's end comes from result.ptr.
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string describe(const std::optional<CaptureError>& error, const char* fallback) {
  if (error && !error->description.empty()) return error->description;
  return fallback;
}

}  // namespace

// The result follows the order of `windows`, not of the ids. Ids without a window are passed over
// silently; start works out which ones those were.
std::vector<CaptureWindow> matchWindows(const std::vector<CaptureWindow>& windows,
                                        const std::set<uint32_t>& requested) {
  std::vector<CaptureWindow> matched;
  for (const auto& window : windows) {
    if (requested.count(window.windowId)) matched.push_back(window);
  }
  return matched;
}

StreamConfiguration makeConfiguration(const CaptureRequest& params, const Geometry& geometry) {
  StreamConfiguration configuration;
  configuration.width = geometry.width;
  configuration.height = geometry.height;
  configuration.sourceRect = geometry.sourceRect;
  configuration.scalesToFit = false;
  configuration.minimumFrameIntervalFps = params.fps;
  configuration.showsCursor = params.debugShowCursor;
  configuration.queueDepth = 8;
  // The same two request flags decide in start which audio outputs are added, so the configuration
  // and that list must change together.
  if (params.systemAudio) {
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
  }
  if (params.microphone) {
    configuration.capturesMicrophone = true;
    configuration.microphoneDeviceId = params.micDeviceId;
  }
  configuration.windowId = params.windowId;
  return configuration;
}

std::shared_ptr<ScreenCapture> ScreenCapture::create(ScreenCaptureService& service,
                                                     std::shared_ptr<Recorder> recorder) {
  // start calls shared_from_this, which throws unless a shared_ptr already owns the object.
  return std::shared_ptr<ScreenCapture>(new ScreenCapture(service, std::move(recorder)));
}

ScreenCapture::ScreenCapture(ScreenCaptureService& service, std::shared_ptr<Recorder> recorder)
    : hostClock(hostTimeNow), service_(service), recorder_(std::move(recorder)) {}

void ScreenCapture::start(const CaptureRequest& params, const Geometry& geometry,
                          std::function<void(CaptureStartResult)> completion) {
  // This reference keeps the capture alive until the content listing has answered.
  auto self = shared_from_this();
  service_.getShareableContent([self, params, geometry, completion](
                                   std::optional<ShareableContent> content,
                                   std::optional<CaptureError> error) {
    // `fail` holds the completion by reference, so it may be used only within this callback and
    // must not be stored in a later one.
    auto fail = [&completion](std::string message) {
      completion(CaptureStartResult{false, {}, std::move(message)});
    };
    if (!content) {
      fail("can't list screen content: " + describe(error, "unknown"));
      return;
    }
    auto display = std::find_if(content->displays.begin(), content->displays.end(),
                                [&](const CaptureDisplay& d) { return d.displayId == params.displayId; });
    if (display == content->displays.end()) {
      fail("display " + std::to_string(params.displayId) + " is not capturable");
      return;
    }

    // The set removes duplicates: a request for 7, 7 and 3 with only window 7 present excludes 7
    // and leaves 3 as missing. A missing window does not stop the start; its id is returned with
    // the successful result.
    const std::set<uint32_t> requested(params.excludeWindowIds.begin(), params.excludeWindowIds.end());
    std::vector<CaptureWindow> excluded = matchWindows(content->windows, requested);
    std::vector<uint32_t> missing;
    for (uint32_t id : requested) {  // a std::set: ascending
      const bool found = std::any_of(excluded.begin(), excluded.end(),
                                     [id](const CaptureWindow& w) { return w.windowId == id; });
      if (!found) missing.push_back(id);
    }

    ContentFilter filter{*display, excluded};
    std::shared_ptr<CaptureStream> stream =
        self->service_.createStream(filter, makeConfiguration(params, geometry), self);
    if (!stream) {
      fail("capture did not start: the stream could not be created");
      return;
    }
    SerialQueue& queue = self->recorder_->queue();
    std::vector<StreamOutputType> types{StreamOutputType::screen};
    if (params.systemAudio) types.push_back(StreamOutputType::audio);
    if (params.microphone) types.push_back(StreamOutputType::microphone);
    for (StreamOutputType type : types) {
      if (auto addError = stream->addStreamOutput(self, type, queue)) {
        fail("can't add stream output: " + describe(addError, "unknown"));
        return;
      }
    }
    // Set before the start has answered, and left set if it fails, until takeStream empties it.
    self->stream_ = stream;
    self->display_ = *display;
    bool cancelled = false;
    {
      // Publishing the stream and reading the flag under one lock covers both orders: an earlier
      // cancelStart left the flag set, a later one finds starting_. Split in two, a cancel between
      // them could be missed or sent twice.
      std::lock_guard<std::mutex> guard(self->startMutex_);
      self->starting_ = stream;
      cancelled = self->startCancelled_;
    }
    // A stop that came while the content was listed reaches the stream now.
    if (cancelled) stream->cancelStart();
    // The stream keeps this completion until it runs; a strong reference
    // here would tie the stream and this capture to each other for good.
    std::weak_ptr<ScreenCapture> weakSelf = self;
    // The completion needs the stream only to ask how the cursor was delivered; if it is gone by
    // then, the requested setting stands.
    std::weak_ptr<CaptureStream> weakStream = stream;
    const bool showsCursor = params.debugShowCursor;
    stream->startCapture([weakSelf, weakStream, completion, missing, showsCursor](std::optional<CaptureError> startError) {
      if (auto capture = weakSelf.lock()) {
        std::lock_guard<std::mutex> guard(capture->startMutex_);
        // From here on cancelStart finds no stream and only sets its flag.
        capture->starting_.reset();
      }
      if (startError) {
        CaptureStartResult result{false, {}, "capture did not start: " + describe(startError, "unknown")};
        if (startError->permissionDenied) result.errorCode = "permission";
        completion(std::move(result));
      } else {
        CaptureStartResult result{true, missing, {}};
        // The requested setting is the first assumption; what the stream itself reports, if
        // anything, replaces it.
        result.cursorInVideo = showsCursor;
        auto started = weakStream.lock();
        if (auto delivery = started ? started->cursorDelivery() : std::nullopt) {
          result.cursorInVideo = delivery->inVideo;
          result.cursorLogUnavailable = delivery->logUnavailable;
        }
        completion(std::move(result));
      }
    });
  });
}

void ScreenCapture::didOutputVideo(const VideoSample& sample) {
  if (!sample.status || *sample.status != FrameStatus::complete) return;
  if (!sample.image) return;
  const double p = sample.presentationTime;
  const double now = hostClock();
  // Measured once and kept for the whole capture, so frames and audio shift by the same amount and
  // their spacing stays intact.
  if (!clockOffset_) {
    double offset = 0;
    if (std::isfinite(p)) {
      const double o = now - p;
      // A small difference is taken as delivery delay on the same clock and ignored. A large one
      // means another clock: a frame stamped 100 arriving at host time 5000 gives 4900, and a
      // frame stamped 101 then maps to 5001.
      offset = std::fabs(o) < kClockOffsetLimit ? 0 : o;
    }
    clockOffset_ = offset;
    if (offset != 0) {
      logLine("frame clock is not the host clock; offset " + shortestText(offset) + " s");
    }
  }
  // A frame without a finite time is placed at its arrival time instead.
  const double frameTime = std::isfinite(p) ? p + *clockOffset_ : now;
  recorder_->recordVideoFrame(sample.image, frameTime);
}

void ScreenCapture::didOutputAudio(const AudioSampleBuffer& buffer, StreamOutputType type) {
  AudioTrack track;
  if (type == StreamOutputType::audio) {
    track = AudioTrack::system;
  } else if (type == StreamOutputType::microphone) {
    track = AudioTrack::mic;
  } else {
    return;
  }
  // Without an offset the buffer can't be placed on the host clock. The recorder also ignores
  // audio until a video frame has been written, so nothing it would keep is lost.
  if (!clockOffset_) return;
  if (*clockOffset_ == 0) {
    recorder_->recordAudio(buffer, track);
    return;
  }
  // A billion units per second keeps the offset to the nanosecond and still fits a 32-bit
  // timescale.
  const MediaTime offset = MediaTime::fromSeconds(*clockOffset_, 1000000000);
  auto copy = retimeSampleBuffer(buffer, buffer.presentationTime + offset);
  if (!copy) return;
  recorder_->recordAudio(*copy, track);
}

void ScreenCapture::didStopWithError(const CaptureError& error) {
  // The error is only passed on: neither the stream nor the recorder is closed here, so the
  // handler has to end the recording.
  if (onStreamError) {
    onStreamError("capture stopped: " + error.description + " (" + std::to_string(error.code) + ")");
  }
}

void ScreenCapture::didWarn(const std::string& code, const std::string& message) {
  if (onStreamWarning) onStreamWarning(code, message);
}

void ScreenCapture::cancelStart() {
  std::shared_ptr<CaptureStream> stream;
  {
    std::lock_guard<std::mutex> guard(startMutex_);
    startCancelled_ = true;
    // Copying the pointer keeps the stream alive for the call below, which is made after the lock
    // is released because the start's completion takes the same mutex.
    stream = starting_;
  }
  if (stream) stream->cancelStart();
}

std::shared_ptr<CaptureStream> ScreenCapture::takeStream() {
  // Ownership moves to the caller, so a second call returns null.
  return std::exchange(stream_, nullptr);
}

}  // namespace vireo
