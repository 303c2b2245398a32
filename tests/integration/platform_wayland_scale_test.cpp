// Points and pixels on GNOME with a 2560x1440 monitor at 2x in mutter's two
// layouts: the physical one (integer scaling, GNOME's default: xdg-output
// gives the monitor 2560x1440 though windows on it are 1280x720) and the
// logical one (fractional scaling on). In both, vireo's display frame must be
// the monitor geometry a host's toolkit reports (GTK 3 here; GTK 4 and
// Chromium report the same), its scale the pixels per point of that frame,
// and a rect in those points must record exactly that area.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/wayland_stack.h"

namespace vireo {
namespace {

using test::near;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kRed = 0xff0000, kBlue = 0x0000ff;

std::string readLine(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

nlohmann::json lastLine(const test::ProcessResult& run) {
  const auto events = run.events();
  return events.empty() ? nlohmann::json() : events.back();
}

TEST(WaylandScale, FramePointsAreTheToolkitsMonitorGeometryOnBothLayouts) {
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    bool fractional;
    double scale;  // asked of mutter
  };
  const Case cases[] = {
      {"physical layout, integer scale", false, 2.0},
      {"logical layout, fractional scale", true, 1.5},
  };
  const fs::path fixture = fs::path(VIREO_SOURCE_DIR) / "tests/fixtures/screencast";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const fs::path root = home.path();
    fs::create_directories(root / "data/flatpak/db");
    fs::copy_file(fixture / "screencast", root / "data/flatpak/db/screencast");
    test::WaylandStack::Options options{{"--virtual-monitor", "2560x1440"}, (root / "data").string()};
    options.fractional = c.fractional;
    test::WaylandStack stack(options);
    auto env = stack.env();
    env["XDG_STATE_HOME"] = (root / "state").string();
    const auto scaled = test::runProcess(
        {"/usr/bin/python3", std::string(VIREO_SOURCE_DIR) + "/tests/tools/mutter_scale.py", std::to_string(c.scale)},
        "", env, 30s);
    ASSERT_EQ(scaled.out.rfind("scale ", 0), 0u) << scaled.out << scaled.err;
    EXPECT_NE(scaled.out.find(c.fractional ? "layout 1" : "layout 2"), std::string::npos) << scaled.out;

    auto gtkEnv = env;
    gtkEnv["GDK_BACKEND"] = "wayland";
    const auto gtk = test::runProcess(
        {"/usr/bin/python3", std::string(VIREO_SOURCE_DIR) + "/tests/tools/gtk_monitors.py"}, "", gtkEnv, 30s);
    const auto monitors = nlohmann::json::parse(gtk.out, nullptr, false);
    ASSERT_TRUE(monitors.is_array() && monitors.size() == 1) << gtk.out << gtk.err;

    const nlohmann::json probe = lastLine(test::runProcess({test::vireoBinary(), "--probe"}, "", env, 30s));
    ASSERT_EQ(probe["displays"].size(), 1u) << probe;
    const nlohmann::json display = probe["displays"][0];
    const nlohmann::json& m = monitors[0];
    EXPECT_EQ(display["frame"], (nlohmann::json{{"x", m["x"]}, {"y", m["y"]}, {"width", m["width"]},
                                                {"height", m["height"]}}))
        << "GTK: " << m;
    EXPECT_EQ(display["pixelWidth"], 2560);
    EXPECT_EQ(display["pixelHeight"], 1440);
    const double scale = display["scale"].get<double>();
    EXPECT_NEAR(scale * display["frame"]["width"].get<double>(), 2560, 2);

    // A 400x200-point rect across the window's two colours, centred.
    test::Process window({std::string(VIREO_TEST_TOOLS_DIR) + "/wl_color_window", "--output-width", "2560",
                          "--colors", "ff0000,0000ff"},
                         env);
    ASSERT_TRUE(window.waitForOutput(1, "shown", 15s));
    fs::create_directories(root / "state/vireo");
    std::ofstream(root / "state/vireo/screencast.json")
        << nlohmann::json{{std::to_string(display["id"].get<uint32_t>()), readLine(fixture / "token-0")}}.dump();
    const double w = display["frame"]["width"], h = display["frame"]["height"];
    const nlohmann::json rect = {{"x", w / 2 - 200}, {"y", h / 2 - 100}, {"width", 400}, {"height", 200}};
    test::Process vireo({test::vireoBinary()}, env);
    vireo.write(nlohmann::json{{"cmd", "start"},
                               {"out", (root / "out.mp4").string()},
                               {"displayId", display["id"]},
                               {"rect", rect}}
                    .dump() +
                "\n");
    EXPECT_TRUE(vireo.waitForOutput(1, "\"event\"", 30s));
    std::this_thread::sleep_for(1s);
    vireo.write("{\"cmd\":\"stop\"}\n");
    const test::ProcessResult run = vireo.wait(60s);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const nlohmann::json started = run.events()[0];
    ASSERT_EQ(started["event"], "started") << run.out;
    const int width = 2 * int(std::lround(400 * scale / 2)), height = 2 * int(std::lround(200 * scale / 2));
    EXPECT_EQ(started["width"], width);
    EXPECT_EQ(started["height"], height);
    EXPECT_EQ(started["scale"], display["scale"]);

    // Red above the middle of the monitor, blue below: the rect's middle row.
    const auto frames = test::decodeVideoFrames((root / "out.mp4").string());
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
      ASSERT_EQ(f.width, width);
      ASSERT_EQ(f.height, height);
      int firstBlue = -1;
      for (int y = 0; y < f.height && firstBlue < 0; ++y) {
        if (near(f.pixel(f.width / 2, y), kBlue)) firstBlue = y;
      }
      EXPECT_NEAR(firstBlue, height / 2, 3);
      EXPECT_TRUE(near(f.pixel(f.width / 2, 2), kRed)) << std::hex << f.pixel(f.width / 2, 2);
      EXPECT_TRUE(near(f.pixel(f.width / 2, f.height - 3), kBlue));
    }
  }
}

}  // namespace
}  // namespace vireo
