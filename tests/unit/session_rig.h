// A session on fake platform services, driven by hand: the test runs the
// main queue, reads the event lines and the diagnostics, and sees the exit
// code instead of the process ending.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/fake/fake_cursor_service.h"
#include "platform/fake/fake_display_service.h"
#include "platform/fake/fake_media_writer.h"
#include "platform/fake/fake_pointer_service.h"
#include "platform/fake/fake_screen_capture_service.h"
#include "platform/fake/fake_system_info.h"
#include "session/event_stream.h"
#include "session/session.h"
#include "tests/support/xvfb.h"

namespace vireo::test {

using namespace std::chrono_literals;
using nlohmann::json;

class SessionRig {
 public:
  static constexpr uint32_t kDisplay = 5;

  // The rig's tests count the frames they deliver, so a still screen's
  // repeats (covered by the recorder's tests and the live ones) stay out
  // unless a test's timings ask for them, however slow the machine.
  static SessionTimings withoutRepeats() {
    SessionTimings timings;
    timings.stillFrameCheckInterval = std::chrono::hours(1);
    return timings;
  }

  explicit SessionRig(SessionTimings timings = withoutRepeats()) {
    EXPECT_EQ(pipe2(out_, O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_, O_NONBLOCK | O_CLOEXEC), 0);
    setOutputDescriptorsForTesting(out_[1], err_[1]);

    displays->displays = {{kDisplay, Rect{0, 0, 640, 480}, DisplayService::Screen{kDisplay, 1.0, 0},
                           DisplayService::Mode{640, 640, 75}}};
    displays->mainId = kDisplay;
    capture->content = ShareableContent{{{kDisplay, Rect{0, 0, 640, 480}}}, {{42}, {43}, {44}}};
    platform.displays = displays;
    platform.pointer = pointer;
    platform.system = system;
    platform.cursors = cursors;
    platform.media = media;
    platform.screenCapture = capture;
    session = std::make_shared<Session>(io, platform, [this](int code) { exits.push_back(code); }, timings);
  }
  ~SessionRig() {
    session.reset();
    setOutputDescriptorsForTesting(1, 2);
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) close(fd);
  }

  // A "start" line with `extra` keys over {"out": <dir>/out.mp4}.
  void start(json extra = json::object()) {
    json command{{"cmd", "start"}, {"out", dir.file("out.mp4")}};
    command.update(extra);
    send(command);
  }
  void send(const json& command) { session->handleLine(command.dump()); }
  void send(const char* cmd) { send(json{{"cmd", cmd}}); }

  // Runs the main queue until `done` holds or the time is up.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      io.restart();
      io.poll();
      drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  void settle(std::chrono::milliseconds time = 50ms) {
    runUntil([] { return false; }, time);
  }
  bool runUntilEvent(const std::string& name, std::chrono::milliseconds limit = 5s) {
    return runUntil([&] { return findEvent(name) != nullptr; }, limit);
  }
  bool runUntilExit(std::chrono::milliseconds limit = 5s) {
    return runUntil([&] { return !exits.empty(); }, limit);
  }

  // Every event line so far, parsed.
  const std::vector<json>& events() {
    drain();
    return events_;
  }
  const json* findEvent(const std::string& name) {
    for (const auto& e : events()) {
      if (e.value("event", "") == name) return &e;
    }
    return nullptr;
  }
  std::vector<json> eventsNamed(const std::string& name) {
    std::vector<json> found;
    for (const auto& e : events()) {
      if (e.value("event", "") == name) found.push_back(e);
    }
    return found;
  }
  // The event lines as written (the parsed form loses the key order).
  const std::vector<std::string>& eventLines() {
    drain();
    return lines_;
  }
  // Every diagnostic line so far, without the line feed.
  const std::vector<std::string>& errLines() {
    drain();
    return errLines_;
  }
  void clearOutput() {
    drain();
    events_.clear();
    lines_.clear();
    errLines_.clear();
  }

  FakeCaptureStream* stream() { return capture->lastStream(); }
  // One complete frame from the live stream, stamped now.
  void deliverFrame() {
    auto buffer = session->recorder()->writer()->pixelBufferPool()->createPixelBuffer();
    stream()->deliverVideo(VideoSample{buffer, hostTimeNow(), FrameStatus::complete});
  }

  TempDir dir;
  asio::io_context io;
  std::shared_ptr<FakeDisplayService> displays = std::make_shared<FakeDisplayService>();
  std::shared_ptr<FakeSystemInfo> system = std::make_shared<FakeSystemInfo>();
  std::shared_ptr<FakePointerService> pointer = std::make_shared<FakePointerService>();
  std::shared_ptr<FakeCursorService> cursors = std::make_shared<FakeCursorService>();
  std::shared_ptr<FakeMediaService> media = std::make_shared<FakeMediaService>();
  std::shared_ptr<FakeScreenCaptureService> capture = std::make_shared<FakeScreenCaptureService>();
  Platform platform;
  std::vector<int> exits;
  std::shared_ptr<Session> session;

 private:
  void drain() {
    readLines(out_[0], outText_, [this](const std::string& line) {
      json parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      events_.push_back(parsed);
      lines_.push_back(line);
    });
    readLines(err_[0], errText_, [this](const std::string& line) { errLines_.push_back(line); });
  }
  static void readLines(int fd, std::string& pending, const std::function<void(const std::string&)>& take) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) pending.append(buf, size_t(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      take(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }

  int out_[2];
  int err_[2];
  std::string outText_;
  std::string errText_;
  std::vector<json> events_;
  std::vector<std::string> lines_;
  std::vector<std::string> errLines_;
};

}  // namespace vireo::test
