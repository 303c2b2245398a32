// The screen-capture service: what can be captured (displays and windows),
// and capture streams that deliver BGRA frames and audio buffers stamped on
// the host clock. The backend (X11 + PulseAudio today) stays behind this
// interface; nothing here names X11, damage or PulseAudio.
//
// Threads: completions and the delegate's stop callback run on platform
// threads; outputs are called on the serial queue they were registered with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/serial_queue.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace vireo {

// A failure of the capture service: a text a person can act on and a code.
struct CaptureError {
  std::string description;
  int code = 0;
  // The user refused the capture (a desktop's sharing dialog was cancelled).
  bool permissionDenied = false;
};

struct CaptureDisplay {
  uint32_t displayId = 0;  // as the display service names it
  Rect frame;              // global display space, points
};

struct CaptureWindow {
  uint32_t windowId = 0;  // the window number hosts see (X11: the client window id)
};

// A window a recording of one window starts from.
struct WindowTarget {
  uint32_t windowId = 0;  // the client window whose content is recorded
  Rect frame;             // its content, global display space, points
};

// The answer to a window choice: the window, or why there is none.
struct WindowLookup {
  std::optional<WindowTarget> window;
  std::string error;
  // The kind of choice (an id, the dialog) does not apply on this desktop:
  // a usage error rather than a missing window.
  bool wrongKind = false;
  // The desktop's dialog chooses the window, and only then is its size
  // known: pickWindow gives it.
  bool inDialog = false;
};

// A window being chosen in the desktop's dialog and, once chosen, kept for
// the stream that records it (`StreamConfiguration::windowId` names it).
// Dropping it gives up the dialog, or the choice a stream did not take.
class WindowPick {
 public:
  virtual ~WindowPick() = default;
  // Gives up the dialog; the completion still comes, with an error. Any thread.
  virtual void cancel() = 0;
};

struct WindowPickOptions {
  double pixelsPerPoint = 1.0;  // turns the window's pixels into points
  bool showsCursor = false;     // the cursor drawn into the picture
};

// The chosen window (its content from 0, 0: a picked window has no known
// place on the desktop) or why there is none. On a platform thread.
using WindowPickCompletion = std::function<void(std::optional<WindowTarget>, std::optional<CaptureError>)>;

struct ShareableContent {
  std::vector<CaptureDisplay> displays;
  std::vector<CaptureWindow> windows;
};

// A display without the listed windows.
struct ContentFilter {
  CaptureDisplay display;
  std::vector<CaptureWindow> excludedWindows;
};

struct StreamConfiguration {
  int width = 0;  // output pixels
  int height = 0;
  std::optional<Rect> sourceRect;  // display-local points; absent = whole display
  bool scalesToFit = false;
  int minimumFrameIntervalFps = 60;  // at most this many frames a second
  bool showsCursor = false;
  int queueDepth = 8;
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  bool capturesMicrophone = false;
  std::optional<std::string> microphoneDeviceId;
  // Records this window's own content instead of the display: the output
  // size stays; a window that changes size is scaled into it.
  std::optional<uint32_t> windowId;
};

enum class StreamOutputType { screen, audio, microphone };

// Only `complete` frames carry new pixels; the others are ignored by users.
enum class FrameStatus { complete, idle, blank, started, suspended, stopped };

struct VideoSample {
  std::shared_ptr<PixelBuffer> image;  // may be null
  double presentationTime = 0;         // seconds on the stream's clock (the host clock here)
  std::optional<FrameStatus> status;   // absent: no status attachment
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // On the queue given to addStreamOutput.
  virtual void didOutputVideo(const VideoSample& sample) = 0;
  // On the queue given to addStreamOutput; type is audio or microphone.
  virtual void didOutputAudio(const AudioSampleBuffer& buffer, StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream ended by itself (server gone, display gone). Any thread, once.
  virtual void didStopWithError(const CaptureError& error) = 0;
  // Something the user should know that does not end the stream (a
  // recorded window was hidden). Any thread.
  virtual void didWarn(const std::string& code, const std::string& message) {
    (void)code;
    (void)message;
  }
};

using CaptureCompletion = std::function<void(std::optional<CaptureError>)>;

// How a started stream delivers the cursor.
struct CursorDelivery {
  bool inVideo = false;  // drawn into the frames
  // Why the pointer's position and shape cannot be read beside the picture
  // (then a cursor log stays empty); nothing when they can.
  std::optional<std::string> logUnavailable;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Before startCapture. The stream holds `output` weakly and calls it on `queue`,
  // which must outlive the stream's delivery (stopCapture's completion).
  virtual std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                      StreamOutputType type, SerialQueue& queue) = 0;
  virtual void startCapture(CaptureCompletion completion) = 0;
  // After the completion no output is called any more.
  virtual void stopCapture(CaptureCompletion completion) = 0;
  // A stop arrived while the start is pending. A stream whose start waits on
  // the user (a desktop's sharing dialog) gives up that wait; the start's
  // completion still comes, and stopCapture follows as usual. Any thread.
  virtual void cancelStart() {}
  // Read in the start's completion, after a start that succeeded. Nothing:
  // as configured (`showsCursor`), with the cursor readable beside it.
  virtual std::optional<CursorDelivery> cursorDelivery() const { return std::nullopt; }
  // For a stream of one window: where the window's content is now (global
  // display space, points; it moves and changes size). Any thread.
  virtual std::optional<Rect> windowFrame() const { return std::nullopt; }
  // The new filter applies from the next frame on.
  virtual void updateContentFilter(const ContentFilter& filter, CaptureCompletion completion) = 0;
};

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // Displays and windows, including desktop windows and windows not on
  // screen. The completion gets the content or an error, on a platform thread.
  virtual void getShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<CaptureError>)> completion) = 0;
  // A stream that does nothing until startCapture. The delegate is held weakly.
  virtual std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) = 0;
  // Why windows cannot be left out of the picture on this system (then the
  // shareable content lists no windows); nothing where they can.
  virtual std::optional<std::string> windowExclusionUnavailable() const { return std::nullopt; }
  // Why the pointer cannot be read beside a recording's picture on this
  // desktop (no cursor log); nothing where it can. May ask the desktop, bounded.
  virtual std::optional<std::string> cursorLogUnavailable() const { return std::nullopt; }
  // Why one window cannot be recorded on this desktop; nothing where it can.
  virtual std::optional<std::string> windowCaptureUnavailable() const { return "windows can't be recorded here"; }
  // The window a start names (`id`), or the one the desktop's dialog will
  // offer (no id). On the main queue; a server that stops answering was
  // ruled out just before.
  virtual WindowLookup lookUpWindow(std::optional<uint32_t> id) {
    (void)id;
    return {std::nullopt, windowCaptureUnavailable().value_or("windows can't be recorded here"), true};
  }
  // Shows the desktop's dialog for one window, where lookUpWindow said
  // `inDialog`. On the main queue; it returns at once and the completion
  // comes later, once.
  virtual std::shared_ptr<WindowPick> pickWindow(const WindowPickOptions& options, WindowPickCompletion completion) {
    (void)options;
    completion(std::nullopt, CaptureError{"this desktop has no dialog that chooses a window"});
    return nullptr;
  }
};

}  // namespace vireo
