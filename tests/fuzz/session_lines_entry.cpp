/*
 * Feeds the input line by line to a Session built on fake platform services. After each line the
 * io_context is polled, a frame is delivered if a recording runs, and the context is polled again,
 * so work caused by one line gets a turn before the next. Event lines go to a memory file that is
 * emptied before a run and checked once the session is destroyed. Paths in commands are first
 * moved under a private folder, whose per-run part is deleted at the end.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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
#include "tests/fuzz/fuzz_entries.h"

namespace vireo::fuzz {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "session fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Process-wide setup: a private folder for every path a command names, HOME
// inside it, event lines into a memory file, diagnostics discarded.
struct Setup {
  std::filesystem::path root;
  int outFd = -1;

  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vireo-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) broken("no temporary folder");
    root = pattern;
    std::filesystem::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    outFd = memfd_create("events", MFD_CLOEXEC);
    const int errFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (outFd < 0 || errFd < 0) broken("no output descriptors");
    setOutputDescriptorsForTesting(outFd, errFd);
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // The event text written since the last call.
  std::string takeOutput() const {
    std::string text;
    char buf[65536];
    // Writing left the shared file offset at the end, so reading has to start from 0 explicitly.
    lseek(outFd, 0, SEEK_SET);
    for (ssize_t n; (n = read(outFd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    if (ftruncate(outFd, 0) != 0) broken("can't reset the event file");
    // Truncating does not move the offset; without this seek the next event would land behind a
    // gap of zero bytes.
    lseek(outFd, 0, SEEK_SET);
    return text;
  }
};

Setup& setup() {
  // Built on the first call and kept for later inputs; the destructor removes the folder at normal
  // exit.
  static Setup s;
  return s;
}

// The paths a command names would create folders anywhere on this machine;
// they are moved under the private folder (".." defused), keeping whether
// they were absolute, so the checks on them still see the same shape.
std::string confine(const std::string& value, const std::filesystem::path& base, bool keepTilde) {
  std::string safe = value;
  // Each pass removes two dots and adds none, so the loop ends: "/a/../b" becomes "/a/__/b", and
  // "..." becomes "__.".
  for (size_t at; (at = safe.find("..")) != std::string::npos;) safe.replace(at, 2, "__");
  // "~" and "~/x" may stay as they are for the cursor keys, because HOME already points into the
  // private folder.
  if (keepTilde && (safe == "~" || safe.rfind("~/", 0) == 0)) return safe;
  return base.string() + (safe.rfind('/', 0) == 0 ? "" : "/") + safe;
}

std::string confinePaths(const std::string& line, const std::filesystem::path& base) {
  json command = json::parse(line, nullptr, /*allow_exceptions=*/false);
  // Malformed lines and JSON that is no object pass through unchanged, so the session's own
  // handling of them is exercised too.
  if (command.is_discarded() || !command.is_object()) return line;
  bool changed = false;
  for (const char* key : {"out", "cursorOut", "cursorsDir"}) {
    auto it = command.find(key);
    if (it == command.end() || !it->is_string()) continue;
    const std::string value = it->get<std::string>();
    // Moving an empty value would turn it into the base folder with a slash, and the session would
    // no longer see it as empty.
    if (value.empty()) continue;
    // A relative "out" is refused before anything touches the disk.
    if (std::string_view(key) == "out" && value[0] != '/') continue;
    *it = confine(value, base, std::string_view(key) != "out");
    changed = true;
  }
  // A line without a moved path keeps its exact bytes, including odd spacing and repeated keys
  // that a parse and dump would lose. The replace handler substitutes invalid UTF-8 where the
  // default would throw.
  return changed ? command.dump(-1, ' ', false, json::error_handler_t::replace) : line;
}

struct Fakes {
  std::shared_ptr<FakeDisplayService> displays = std::make_shared<FakeDisplayService>();
  std::shared_ptr<FakeScreenCaptureService> capture = std::make_shared<FakeScreenCaptureService>();
  Platform platform;

  Fakes() {
    displays->displays = {{5, Rect{0, 0, 640, 480}, DisplayService::Screen{5, 1.0, 0},
                           DisplayService::Mode{640, 640, 60}},
                          {7, Rect{640, 0, 320, 240}, DisplayService::Screen{7, 2.0, 0},
                           DisplayService::Mode{320, 320, 120}}};
    displays->mainId = 5;
    // Repeats the ids and frames given to the display service, so displays 5 and 7 exist in both;
    // 7 starts at x 640, where 5 ends.
    capture->content = ShareableContent{{{5, Rect{0, 0, 640, 480}}, {7, Rect{640, 0, 320, 240}}}, {{42}, {43}}};
    platform.displays = displays;
    platform.pointer = std::make_shared<FakePointerService>();
    platform.system = std::make_shared<FakeSystemInfo>();
    platform.cursors = std::make_shared<FakeCursorService>();
    platform.media = std::make_shared<FakeMediaService>();
    platform.screenCapture = capture;
  }
};

// Adds to stoppedEvents instead of resetting it, so the caller sets it to 0 first. After the loop
// begin is just past the last line feed: empty text passes with 0 == 0, while a half-written last
// line leaves begin short of the size and aborts.
void checkEvents(const std::string& text, int& stoppedEvents) {
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) broken("event line is not a JSON object: " + line);
    auto name = event.find("event");
    if (name == event.end() || !name->is_string()) broken("event line without an event name: " + line);
    if (*name == "stopped") ++stoppedEvents;
    if (*name == "error" && !(event.contains("code") && event["code"].is_string() && event.contains("message"))) {
      broken("error event without code or message: " + line);
    }
  }
  if (begin != text.size()) broken("event output does not end with a line feed");
}

}  // namespace

void runSessionLines(const uint8_t* data, size_t size) {
  Setup& s = setup();
  const std::filesystem::path base = s.root / "p";
  s.takeOutput();

  int stoppedEvents = 0;
  std::vector<int> exits;
  {
    // The fakes and the io_context are declared before the session, so they outlive it; exits lies
    // outside the block because it is checked after everything here is gone.
    Fakes fakes;
    asio::io_context io;
    // The end callback only records its code, which lets a second end show up as a second entry.
    auto session = std::make_shared<Session>(io, fakes.platform, [&exits](int code) { exits.push_back(code); },
                                             SessionTimings{500ms, 3000ms, 100ms, 2});
    auto turn = [&] {
      // A poll that runs out of work leaves the context stopped, and later polls would return at
      // once without this restart.
      io.restart();
      io.poll();
    };
    // One frame from the live stream while it records, stamped now.
    auto deliverFrame = [&] {
      auto* stream = fakes.capture->lastStream();
      const auto& recorder = session->recorder();
      if (!stream || !recorder || !exits.empty()) return;
      if (session->state() != State::recording && session->state() != State::paused) return;
      auto buffer = recorder->writer()->pixelBufferPool()->createPixelBuffer();
      if (buffer) stream->deliverVideo(VideoSample{buffer, hostTimeNow(), FrameStatus::complete});
    };

    // Split as the stdin reader does: at line feeds, one trailing CR removed.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    // Once the session has ended the process would be gone: nothing more is read.
    while (begin <= input.size() && exits.empty()) {
      size_t end = input.find('\n', begin);
      const bool last = end == std::string_view::npos;
      if (last) end = input.size();
      std::string line(input.substr(begin, end - begin));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Text after the last line feed is still a line to getline.
      if (!(last && begin == input.size())) session->handleLine(confinePaths(line, base));
      turn();
      deliverFrame();
      turn();
      begin = end + 1;
      if (last) break;
    }

    if (exits.empty()) session->handleStdinClosed();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Timers of the session run on real time, so the loop sleeps briefly between polls until the
    // end is recorded or 5 s have passed.
    while (exits.empty() && std::chrono::steady_clock::now() < deadline) {
      turn();
      std::this_thread::sleep_for(1ms);
    }
    if (exits.empty()) broken("the session did not end within 5 s of the end of input");
    // Late completions must not end it again.
    for (int i = 0; i < 5; ++i) {
      turn();
      std::this_thread::sleep_for(1ms);
    }
    // Drops this reference first, then polls once more so that handlers still queued run without
    // it, before the output is read.
    session.reset();
    turn();
  }
  checkEvents(s.takeOutput(), stoppedEvents);
  if (exits.size() != 1) broken("the session ended " + std::to_string(exits.size()) + " times");
  if (stoppedEvents > 1) broken("more than one stopped event");
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

}  // namespace vireo::fuzz
