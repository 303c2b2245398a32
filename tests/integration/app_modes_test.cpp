// The one-shot modes of the real binary: help, version, usage errors, the
// pointer tools and the probe report on a private X server.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo::test {
namespace {

// Compared byte for byte with standard output, so any change of wording or spacing in the help has
// to be made here too. The three escaped bytes are an em dash in UTF-8; the space after them ends
// the last hex escape.
const std::string kHelp =
    "vireo 1.0.0 \xE2\x80\x94 screen capture without the cursor + a cursor log (X11 and Wayland desktops on Linux)\n"
    "  vireo --probe                 one JSON line: permission, displays\n"
    "  vireo --selftest <out.mp4>    write ~3 s of generated frames through the capture's writer\n"
    "  vireo --mixdown <file.mp4>    mix the audio tracks into one AAC track (as at stop), video untouched\n"
    "  vireo                         session: JSON commands on stdin, JSON events on stdout\n"
    "See man vireo and README.md.\n";

// The message goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters. Key order and the final line feed matter as well, because the comparison is of text
// and not of parsed JSON.
std::string usageLines(const std::string& message) {
  return "{\"event\":\"error\",\"message\":\"" + message + "\",\"code\":\"bad-args\"}\n";
}

// Each case starts the binary anew and compares all of its output. The cases pin down that "-h"
// wins over a following "--probe", that options are case-sensitive, and that an empty argument
// counts as unknown, which leaves two spaces in its message. Coordinates must be whole numbers in
// the text sense: a leading space, a trailing "px", an empty string or a missing value gives the
// usage error with exit code 64.
TEST(Modes, TextOutputsUsageErrorsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, kHelp, ""},
      {{"-h", "--probe"}, 0, kHelp, ""},
      {{"--version"}, 0, "1.0.0\n", ""},
      {{""}, 64, usageLines("unknown argument  (try --help)"), "vireo: error [bad-args] unknown argument  (try --help)\n"},
      {{"--HELP"}, 64, usageLines("unknown argument --HELP (try --help)"),
       "vireo: error [bad-args] unknown argument --HELP (try --help)\n"},
      {{"stop"}, 64, usageLines("unknown argument stop (try --help)"),
       "vireo: error [bad-args] unknown argument stop (try --help)\n"},
      {{"--cursor-warp"}, 64, usageLines("usage: --cursor-warp X Y"), "vireo: error [bad-args] usage: --cursor-warp X Y\n"},
      {{"--cursor-warp", "1"}, 64, usageLines("usage: --cursor-warp X Y"), "vireo: error [bad-args] usage: --cursor-warp X Y\n"},
      {{"--cursor-warp", "1", "y"}, 64, usageLines("usage: --cursor-warp X Y"), "vireo: error [bad-args] usage: --cursor-warp X Y\n"},
      {{"--cursor-warp", " 1", "2"}, 64, usageLines("usage: --cursor-warp X Y"), "vireo: error [bad-args] usage: --cursor-warp X Y\n"},
      {{"--cursor-warp", "1", "2px"}, 64, usageLines("usage: --cursor-warp X Y"), "vireo: error [bad-args] usage: --cursor-warp X Y\n"},
      {{"--cursor-warp", "", "2"}, 64, usageLines("usage: --cursor-warp X Y"), "vireo: error [bad-args] usage: --cursor-warp X Y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> argv{vireoBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = runProcess(argv);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// The primary monitor's corner is the origin, so on this 1600-pixel screen the left half has x
// from -800 up to 0. An x of -300 therefore lies 500 pixels from the left edge of the whole
// screen.
TEST(Modes, PointerToolsUseMainDisplayCoordinates) {
  XvfbServer x(1600, 900);
  // Two monitors: the primary right half and a left half at negative x.
  auto split = runProcess({std::string(VIREO_TEST_TOOLS_DIR) + "/set_monitors"}, "", x.env());
  ASSERT_EQ(split.exitCode, 0) << split.err;

  struct Case {
    std::string x, y;
    // What "--cursor-pos" reads back, which can differ from the request: 12.5 comes back as 13.
    double expectX, expectY;
  } cases[] = {
      {"100", "200", 100, 200},
      {"-300.0", "5e1", -300, 50},  // on the left display; exponent accepted
      {"12.5", "-0", 13, 0},        // X11 positions are whole pixels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x + "," + c.y);
    auto warp = runProcess({vireoBinary(), "--cursor-warp", c.x, c.y}, "", x.env());
    EXPECT_EQ(warp.exitCode, 0) << warp.err;
    auto warped = warp.events();
    ASSERT_EQ(warped.size(), 1u);
    EXPECT_EQ(warped[0]["ok"], true);
    // The warp's own report repeats the requested number unrounded: "5e1" is reported as 50 and
    // "12.5" as 12.5.
    EXPECT_EQ(warped[0]["x"].get<double>(), std::stod(c.x));
    EXPECT_EQ(warped[0]["y"].get<double>(), std::stod(c.y));

    // A separate process asks for the position, so the answer has to come from the X server and
    // not from anything the warp kept in memory.
    auto pos = runProcess({vireoBinary(), "--cursor-pos"}, "", x.env());
    EXPECT_EQ(pos.exitCode, 0);
    auto at = pos.events();
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0]["x"].get<double>(), c.expectX);
    EXPECT_EQ(at[0]["y"].get<double>(), c.expectY);
    EXPECT_EQ(pos.err, "");
  }
}

TEST(Modes, CursorWarpWithoutAServerReportsFailure) {
  // With no server at this display the warp exits with 1 but still prints its one JSON line,
  // including the coordinates it was asked for.
  auto warp = runProcess({vireoBinary(), "--cursor-warp", "1", "2"}, "", {{"DISPLAY", ":999"}});
  EXPECT_EQ(warp.exitCode, 1);
  EXPECT_EQ(warp.out, "{\"ok\":false,\"x\":1,\"y\":2}\n");
}

TEST(Probe, ReportsTwoMonitorsWithOnlyThePrimaryAsMain) {
  XvfbServer x(1600, 900);
  auto split = runProcess({std::string(VIREO_TEST_TOOLS_DIR) + "/set_monitors"}, "", x.env());
  ASSERT_EQ(split.exitCode, 0) << split.err;

  // Arguments after "--probe" are ignored and cause no usage error.
  auto probe = runProcess({vireoBinary(), "--probe", "ignored", "args"}, "", x.env());
  ASSERT_EQ(probe.exitCode, 0);
  EXPECT_EQ(probe.err, "");
  auto events = probe.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& r = events[0];
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["version"], "1.0.0");
  EXPECT_EQ(r["arch"], "x86_64");
  EXPECT_EQ(r["translated"], false);
  EXPECT_TRUE(r["pid"].is_number_integer());
  EXPECT_EQ(r["screenCaptureAllowed"], true);
  EXPECT_EQ(r["sckAvailable"], true);
  // The key is reported on Linux too; only its shape is fixed, three numbers joined by dots, since
  // the value varies by machine.
  EXPECT_TRUE(std::regex_match(r["macos"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  for (const char* key : {"systemAudio", "pause", "areaCapture", "excludeWindows", "microphone", "cursorLog"}) {
    EXPECT_EQ(r["features"][key], true) << key;
  }
  const auto& displays = r["displays"];
  ASSERT_EQ(displays.size(), 2u);
  int mains = 0;
  for (const auto& d : displays) {
    SCOPED_TRACE(d.dump());
    const bool main = d["main"].get<bool>();
    // The flag adds 0 or 1, so a final sum of 1 means exactly one main display.
    mains += main;
    // Half of 1600 is 800: the primary starts at 0 and the other display ends where it begins, at
    // -800. Checking by the flag leaves the order of the two rows open.
    EXPECT_EQ(d["frame"]["x"].get<double>(), main ? 0 : -800);
    EXPECT_EQ(d["frame"]["y"].get<double>(), 0);
    EXPECT_EQ(d["frame"]["width"].get<double>(), 800);
    EXPECT_EQ(d["scale"].get<double>(), 1);
    EXPECT_EQ(d["refreshHz"].get<double>(), 60);  // Xvfb reports no rate
    for (const char* key : {"pixelWidth", "pixelHeight"}) {
      const int pixels = d[key].get<int>();
      // The pixel sizes must be even and at least 2, whatever the monitor's size.
      EXPECT_EQ(pixels % 2, 0);
      EXPECT_GE(pixels, 2);
    }
  }
  EXPECT_EQ(mains, 1);
}

// Unlike the warp, the probe succeeds with no server and says so in its fields. The display list
// must be an empty array; null or an absent key would fail the comparison.
TEST(Probe, WithoutAServerStillReports) {
  auto probe = runProcess({vireoBinary(), "--probe"}, "", {{"DISPLAY", ":999"}});
  ASSERT_EQ(probe.exitCode, 0);
  auto events = probe.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["screenCaptureAllowed"], false);
  EXPECT_EQ(events[0]["sckAvailable"], false);
  EXPECT_EQ(events[0]["displays"], nlohmann::json::array());
}

}  // namespace
}  // namespace vireo::test
