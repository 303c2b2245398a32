// The live source of a recording: opens a capture stream on one display
// (without the cursor unless asked, with windows left out, at most `fps`
// frames a second, with system audio and the microphone when asked), keeps
// only complete frames, corrects the stream clock to the host clock, and
// hands frames and audio to the recorder.
//
// Created and started on the main queue. Stream outputs run on the
// recorder's queue; the start completion and onStreamError on platform
// threads (the session moves them to the main queue). `stream` and
// `display` are read and cleared on the main queue after the start
// completion has been delivered there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_request.h"
#include "capture/displays.h"
#include "capture/recorder.h"
#include "platform/screen_capture_service.h"

namespace vireo {

// What `start` delivers once: the requested window numbers that matched no
// window (ascending) and how the cursor comes, or a failure message.
struct CaptureStartResult {
  bool ok = false;
  std::vector<uint32_t> missingWindows;
  std::string message;  // failure only
  std::string errorCode = "capture-failed";  // failure only: "permission" when the user refused
  bool cursorInVideo = false;
  std::optional<std::string> cursorLogUnavailable{};  // why a cursor log stays empty
};

// The content's windows whose number is in `requested`, in the content's order.
std::vector<CaptureWindow> matchWindows(const std::vector<CaptureWindow>& windows,
                                        const std::set<uint32_t>& requested);

StreamConfiguration makeConfiguration(const CaptureRequest& params, const Geometry& geometry);

class ScreenCapture : public StreamOutput,
                      public StreamDelegate,
                      public std::enable_shared_from_this<ScreenCapture> {
 public:
  // Clock offsets smaller than this (seconds) are taken as 0.
  static constexpr double kClockOffsetLimit = 2.0;

  static std::shared_ptr<ScreenCapture> create(ScreenCaptureService& service,
                                               std::shared_ptr<Recorder> recorder);

  void start(const CaptureRequest& params, const Geometry& geometry,
             std::function<void(CaptureStartResult)> completion);

  // StreamOutput, on the recorder's queue.
  void didOutputVideo(const VideoSample& sample) override;
  void didOutputAudio(const AudioSampleBuffer& buffer, StreamOutputType type) override;
  // StreamDelegate, on a platform thread.
  void didStopWithError(const CaptureError& error) override;
  void didWarn(const std::string& code, const std::string& message) override;

  // Main queue: a stop while the start is pending. A started stream is told
  // at once (a desktop's dialog goes away); the start then completes as usual.
  void cancelStart();

  // Main queue. The stop flow takes the stream (it becomes absent).
  std::shared_ptr<CaptureStream> takeStream();
  const std::shared_ptr<CaptureStream>& stream() const { return stream_; }
  const std::optional<CaptureDisplay>& display() const { return display_; }
  ScreenCaptureService& service() { return service_; }
  const std::shared_ptr<Recorder>& recorder() const { return recorder_; }

  // Installed by the session before start; called with "capture stopped: ...".
  std::function<void(std::string)> onStreamError;
  // Installed by the session before start; a warning's code and message.
  std::function<void(std::string, std::string)> onStreamWarning;
  // Host-clock seconds; tests replace it.
  std::function<double()> hostClock;

  // On the recorder's queue; absent until the first complete frame.
  std::optional<double> clockOffset() const { return clockOffset_; }

 private:
  ScreenCapture(ScreenCaptureService& service, std::shared_ptr<Recorder> recorder);

  ScreenCaptureService& service_;
  std::mutex startMutex_;
  bool startCancelled_ = false;
  std::shared_ptr<CaptureStream> starting_;  // the stream while its start is pending
  std::shared_ptr<CaptureStream> stream_;
  std::optional<CaptureDisplay> display_;
  std::shared_ptr<Recorder> recorder_;
  std::optional<double> clockOffset_;
};

}  // namespace vireo
