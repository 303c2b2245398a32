// The commands of a running recording: pause, resume, status and exclude.
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "common/decimal.h"
#include "common/version.h"
#include "platform/clock.h"
#include "session/event_stream.h"
#include "session/session.h"
#include "session/session_events.h"

namespace vireo {
void Session::handlePause() {
  if ((state_ != State::recording && state_ != State::starting) || !timeline_) {
    emitError("not recording", "not-recording");
    return;
  }
  const double t = hostTimeNow();
  timeline_->pause(t);
  if (state_ == State::recording) state_ = State::paused;
  emitEvent(JsonObject{{"event", "paused"},
                       {"unixMs", unixMsAt(t)},
                       {"videoMs", decimalNumber(timeline_->position(t) * 1000, 1)}});
}

void Session::handleResume() {
  if (!timeline_ || !timeline_->isPaused() || (state_ != State::paused && state_ != State::starting)) {
    emitError("not paused", "not-paused");
    return;
  }
  const double t = hostTimeNow();
  timeline_->resume(t);
  if (sampler_) sampler_->setForce(true);
  if (state_ == State::paused) state_ = State::recording;
  emitEvent(JsonObject{{"event", "resumed"},
                       {"unixMs", unixMsAt(t)},
                       {"videoMs", decimalNumber(timeline_->position(t) * 1000, 1)}});
}

void Session::handleStatus() {
  JsonObject event{{"event", "status"}, {"state", stateText(state_)}, {"version", toolVersion}};
  if (geometry_ && state_ != State::idle) {
    event.set("width", geometry_->width);
    event.set("height", geometry_->height);
    event.set("scale", geometry_->scale);
    // A recorded window's size now; the video keeps the size it started with.
    const auto& stream = capture_ ? capture_->stream() : nullptr;
    if (params_ && params_->windowId && stream) {
      if (const std::optional<Rect> frame = stream->windowFrame()) {
        event.set("window", JsonObject{{"id", *params_->windowId},
                                       {"width", std::lround(frame->width * geometry_->scale)},
                                       {"height", std::lround(frame->height * geometry_->scale)}});
      }
    }
  }
  if (recorder_ && timeline_ && state_ != State::idle) {
    const double t = hostTimeNow();
    event.set("frames", recorder_->frames());
    event.set("dropped", recorder_->dropped());
    event.set("durationMs", decimalNumber(timeline_->position(t) * 1000, 1));
  }
  emitEvent(event);
}

void Session::handleExclude(const nlohmann::json& command) {
  if ((state_ != State::recording && state_ != State::paused) || !capture_) {
    emitError("not recording", "not-recording");
    return;
  }
  if (params_ && params_->recordsWindow()) {
    emitError("exclude failed: windows can't be left out of a window recording", "capture-failed");
    return;
  }
  auto list = command.find("windowIds");
  const std::vector<uint32_t> ids = list != command.end() ? windowNumbers(*list) : std::vector<uint32_t>{};
  if (!capture_->stream() || !capture_->display()) {
    emitError("exclude failed: not capturing", "capture-failed");
    return;
  }
  // Leaving no window out needs nothing from the system, so an empty list
  // still succeeds where exclusion is impossible.
  if (auto why = capture_->service().windowExclusionUnavailable(); why && !ids.empty()) {
    emitError("exclude failed: " + *why, "capture-failed");
    return;
  }
  // From here on the platform's completions run off the main queue: they
  // hold the stream weakly and the display by value, and only write events.
  std::weak_ptr<CaptureStream> stream = capture_->stream();
  const CaptureDisplay display = *capture_->display();
  capture_->service().getShareableContent(
      [stream, display, ids](std::optional<ShareableContent> content, std::optional<CaptureError> error) {
        if (!content) {
          emitError("exclude failed: " + (error ? error->description : std::string("can't list windows")),
                    "capture-failed");
          return;
        }
        auto running = stream.lock();
        if (!running) {
          emitError("exclude failed: not capturing", "capture-failed");
          return;
        }
        const std::set<uint32_t> requested(ids.begin(), ids.end());
        ContentFilter filter{display, matchWindows(content->windows, requested)};
        running->updateContentFilter(filter, [ids](std::optional<CaptureError> failure) {
          if (failure) {
            emitError("exclude failed: " + failure->description, "capture-failed");
            return;
          }
          // Built in place: g++ 12 takes the move of a temporary number into
          // the list for a read of the variant's other members
          // (-Wmaybe-uninitialized).
          JsonArray list(ids.begin(), ids.end());
          JsonObject event{{"event", "excluded"}};
          event.set("windowIds", std::move(list));
          emitEvent(event);
        });
      });
}

}  // namespace vireo
