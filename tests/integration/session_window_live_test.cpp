// Recording one window with the real binary on a private X server under a
// reparenting window manager and a compositing manager: the picture is the
// window's own content wherever it goes, a resized window is fitted into the
// start size, a minimised one warns and comes back, a closed one ends the
// recording with the file kept; cursor positions follow the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

// After the test headers: Xlib's macros (None, Bool) clash with theirs.
#include <X11/Xlib.h>

namespace vireo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::near;
using test::hex;
using test::DecodedFrame;
using test::Process;
using test::TempDir;
using test::XvfbServer;

std::string tool(const std::string& name) { return std::string(VIREO_TEST_TOOLS_DIR) + "/" + name; }

struct Place {
  int x = 0, y = 0, width = 0, height = 0;
  Window top = 0;  // the child of the root that holds the window
};
Place placeOf(Display* dpy, Window window) {
  Place p;
  Window child = 0;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, window, &a)) return p;
  XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &p.x, &p.y, &child);
  p.width = a.width;
  p.height = a.height;
  Window w = window;
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  p.top = w;
  return p;
}

void warp(const XvfbServer& x, int rootX, int rootY) {
  ASSERT_EQ(test::runProcess({test::vireoBinary(), "--cursor-warp", std::to_string(rootX), std::to_string(rootY)},
                             "", x.env())
                .exitCode,
            0);
}

class WindowRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    wm_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, x_.env());
    ASSERT_TRUE(x_.waitFor([](Display* dpy) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                         False, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data) XFree(data);
      return type != None;
    })) << "openbox did not start";
    compositor_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/xcompmgr"}, x_.env());
    ASSERT_TRUE(x_.waitFor([](Display* dpy) {
      return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False)) != None;
    })) << "xcompmgr did not start";
  }

  // Runs color_windows; the ids of its windows in spec order.
  std::vector<Window> showWindows(const std::vector<std::string>& specs) {
    std::vector<std::string> argv{tool("color_windows")};
    argv.insert(argv.end(), specs.begin(), specs.end());
    windows_ = std::make_unique<Process>(argv, x_.env());
    EXPECT_TRUE(windows_->waitForOutput(1, "ready", 10s));
    std::vector<Window> ids;
    std::istringstream lines(windows_->outputSoFar());
    std::string line;
    while (std::getline(lines, line) && line != "ready") ids.push_back(std::strtoul(line.c_str(), nullptr, 10));
    return ids;
  }
  // Sends a color_windows command and waits for its answer.
  void command(const std::string& line) {
    windows_->write(line + "\n");
    ASSERT_TRUE(windows_->waitForOutput(1, "ok " + std::to_string(++commands_), 10s)) << line;
  }
  Place place(Window window) {
    Place p;
    x_.waitFor([&](Display* dpy) {
      p = placeOf(dpy, window);
      return true;
    });
    return p;
  }
  bool waitForPlace(Window window, const std::function<bool(const Place&)>& ok) {
    return x_.waitFor([&](Display* dpy) { return ok(placeOf(dpy, window)); });
  }
  std::unique_ptr<Process> startVireo(json start) {
    start["cmd"] = "start";
    start["out"] = dir_.file("rec.mp4");
    if (!start.contains("fps")) start["fps"] = 30;
    auto vireo = std::make_unique<Process>(std::vector<std::string>{test::vireoBinary()}, x_.env());
    vireo->write(start.dump() + "\n");
    return vireo;
  }

  XvfbServer x_{640, 480};
  TempDir dir_;
  std::unique_ptr<Process> wm_;
  std::unique_ptr<Process> compositor_;
  std::unique_ptr<Process> windows_;
  int commands_ = 0;
};

TEST_F(WindowRecording, FollowsTheWindowThroughCoverMoveResizeAndMinimiseUntilItCloses) {
  // A red managed window; a green one above covers its right half.
  const auto ids = showWindows({"m,100,100,200,150,ff0000", "o,220,60,200,250,00ff00"});
  ASSERT_EQ(ids.size(), 2u);
  const Window client = ids[0];
  const Place start = place(client);
  ASSERT_EQ(start.width, 200);
  ASSERT_NE(start.top, client) << "openbox did not frame the window";

  // The host names the frame: the client's content is recorded.
  const std::string cursorLog = dir_.file("rec.cursor.json");
  auto vireoProcess = startVireo({{"window", start.top}, {"cursorOut", cursorLog}});
  Process& vireo = *vireoProcess;
  ASSERT_TRUE(vireo.waitForOutput(1, "\"event\":\"started\"", 20s)) << vireo.outputSoFar();
  warp(x_, start.x + 10, start.y + 20);
  std::this_thread::sleep_for(800ms);

  // Blue, and moved partly off the screen's right edge.
  command("color 0 0000ff");
  command("move 0 540 300");
  ASSERT_TRUE(waitForPlace(client, [&](const Place& p) { return p.x != start.x && p.x + p.width > 640; }))
      << "the window did not move partly off-screen";
  const Place moved = place(client);
  warp(x_, moved.x + 30, moved.y + 40);
  std::this_thread::sleep_for(800ms);

  // Yellow, twice as wide: fitted into the start size with bands above and below.
  // The colour after the resize, so that no yellow frame has the old size.
  command("move 0 20 20");
  command("resize 0 400 150");
  ASSERT_TRUE(waitForPlace(client, [](const Place& p) { return p.width == 400; }));
  command("color 0 ffff00");
  // The capture hears of the new size on its own thread: asked until it has.
  const std::string newSize = R"("window":{"id":)" + std::to_string(client) + R"(,"width":400,"height":150})";
  bool reported = false;
  for (int i = 0; i < 20 && !reported; ++i) {
    vireo.write(R"({"cmd":"status"})" "\n");
    reported = vireo.waitForOutput(1, newSize, 250ms);
  }
  ASSERT_TRUE(reported) << vireo.outputSoFar();
  std::this_thread::sleep_for(800ms);

  // Minimised: one warning; back in magenta.
  command("iconify 0");
  ASSERT_TRUE(vireo.waitForOutput(1, "\"code\":\"window-hidden\"", 10s)) << vireo.outputSoFar();
  std::this_thread::sleep_for(500ms);
  command("color 0 ff00ff");
  command("map 0");
  std::this_thread::sleep_for(1000ms);

  // Closed: the recording ends as a lost display does, the file kept.
  command("destroy 0");
  auto result = vireo.wait(30s);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  json fatal;
  int hiddenWarnings = 0;
  for (const auto& e : result.events()) {
    if (e.value("event", "") == "error" && e.value("fatal", false)) fatal = e;
    if (e.value("code", "") == "window-hidden") ++hiddenWarnings;
  }
  EXPECT_EQ(fatal.value("code", ""), "capture-failed") << result.out;
  EXPECT_NE(fatal.value("message", "").find("window " + std::to_string(client) + " was closed"), std::string::npos)
      << fatal;
  EXPECT_EQ(hiddenWarnings, 1);

  const auto frames = test::decodeVideoFrames(dir_.file("rec.mp4"));
  ASSERT_FALSE(frames.empty());
  // Each phase has its colour: find them in order and check what each shows.
  const uint32_t phases[] = {0xff0000, 0x0000ff, 0xffff00, 0xff00ff};
  size_t phase = 0;
  bool seen[4] = {};
  for (const DecodedFrame& f : frames) {
    ASSERT_EQ(f.width, 200);
    ASSERT_EQ(f.height, 150);
    const uint32_t centre = f.pixel(100, 75);
    for (size_t k = phase; k < 4; ++k) {
      if (near(centre, phases[k])) phase = k;
    }
    if (!near(centre, phases[phase])) continue;  // a frame between two phases
    seen[phase] = true;
    SCOPED_TRACE("phase " + std::to_string(phase) + " at " + std::to_string(f.pts));
    if (phase < 2) {
      // The whole width of the window, also under the green one and past
      // the screen's edge (rows that a frame grabbed just after the resize,
      // still blue, shows too).
      for (int px : {5, 60, 150, 195}) {
        for (int py : {40, 75, 110}) {
          EXPECT_TRUE(near(f.pixel(px, py), phases[phase])) << px << "," << py << " " << hex(f.pixel(px, py));
        }
      }
      if (phase == 0) {
        EXPECT_TRUE(near(f.pixel(195, 5), phases[phase])) << hex(f.pixel(195, 5));
      }
    } else {
      // From the resize on, 400 x 150 fitted into 200 x 150: 200 x 75, centred.
      EXPECT_TRUE(near(f.pixel(100, 20), 0x000000)) << hex(f.pixel(100, 20));
      EXPECT_TRUE(near(f.pixel(100, 130), 0x000000)) << hex(f.pixel(100, 130));
      EXPECT_TRUE(near(f.pixel(5, 75), phases[phase])) << hex(f.pixel(5, 75));
      EXPECT_TRUE(near(f.pixel(195, 45), phases[phase])) << hex(f.pixel(195, 45));
    }
  }
  for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(seen[k]) << "no frame of phase " << k;

  // Cursor positions are in the window's coordinates: the same point of
  // the window before and after the move.
  std::ifstream in(cursorLog);
  ASSERT_TRUE(in) << "no cursor log";
  json log = json::parse(in);
  EXPECT_EQ(log["screen"]["rect"], (json{{"x", 0}, {"y", 0}, {"width", 200}, {"height", 150}}));
  bool atStart = false, afterMove = false;
  for (size_t i = 0; i < log["x"].size(); ++i) {
    const double px = log["x"][i], py = log["y"][i];
    atStart = atStart || (px == 10 && py == 20);
    afterMove = afterMove || (px == 30 && py == 40);
  }
  EXPECT_TRUE(atStart) << log.dump();
  EXPECT_TRUE(afterMove) << log.dump();
}

TEST_F(WindowRecording, RefusesWhatCannotBeRecordedBeforeMakingAFile) {
  const auto ids = showWindows({"m,100,100,200,150,ff0000"});
  ASSERT_EQ(ids.size(), 1u);
  command("iconify 0");
  ASSERT_TRUE(x_.waitFor([&](Display* dpy) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, ids[0], &a) && a.map_state != IsViewable;
  }));
  struct Case {
    const char* name;
    json start;
    std::string message;
    std::string code;
  } cases[] = {
      {"an id that is no window", {{"window", 12345}}, "window 12345 is not a mapped window", "no-window"},
      {"a minimised window", {{"window", ids[0]}}, "window " + std::to_string(ids[0]) + " is not a mapped window",
       "no-window"},
      {"the dialog's choice on X11", {{"window", "pick"}},
       "window \"pick\" needs a Wayland desktop's dialog; on X11 give the window's id", "bad-args"},
      {"a window and an area", {{"window", ids[0]}, {"rect", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "window can't be combined with displayId or rect", "bad-args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vireoProcess = startVireo(c.start);
    Process& vireo = *vireoProcess;
    ASSERT_TRUE(vireo.waitForOutput(1, "\"event\":\"error\"", 20s)) << vireo.outputSoFar();
    vireo.closeStdin();
    auto result = vireo.wait(20s);
    json error;
    for (const auto& e : result.events()) {
      if (e.value("event", "") == "error") error = e;
    }
    EXPECT_EQ(error.value("message", ""), c.message);
    EXPECT_EQ(error.value("code", ""), c.code);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("rec.mp4")));
  }

  // A recording of a window refuses to leave windows out, and a still
  // window, like a still screen, writes only its repeats.
  command("map 0");
  ASSERT_TRUE(x_.waitFor([&](Display* dpy) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, ids[0], &a) && a.map_state == IsViewable;
  }));
  auto vireoProcess = startVireo({{"window", ids[0]}, {"fps", 60}});
  Process& vireo = *vireoProcess;
  ASSERT_TRUE(vireo.waitForOutput(1, "\"event\":\"started\"", 20s)) << vireo.outputSoFar();
  vireo.write(R"({"cmd":"exclude","windowIds":[1]})" "\n");
  ASSERT_TRUE(vireo.waitForOutput(1, "exclude failed: windows can't be left out of a window recording", 10s))
      << vireo.outputSoFar();
  std::this_thread::sleep_for(2500ms);
  vireo.write(R"({"cmd":"stop"})" "\n");
  auto result = vireo.wait(30s);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_GT(test::decodedVideoFrames(dir_.file("rec.mp4")), 0);
  json stopped;
  for (const auto& e : result.events()) {
    if (e.value("event", "") == "stopped") stopped = e;
  }
  // 2.5 s at 60 fps would be 150 frames: the first, one repeat a second,
  // and the repeat at the stop.
  const double durationMs = stopped.value("durationMs", 0.0);
  EXPECT_GE(durationMs, 2400.0);
  EXPECT_LE(stopped.value("frames", 1000), 2 + int(std::ceil(durationMs / 1000))) << stopped.dump();
}

}  // namespace
}  // namespace vireo
