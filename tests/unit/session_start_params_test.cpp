/*
 * Checks how the JSON of a start command becomes either a StartParams or an ArgError with a
 * message and a code. Each test parses text against a fake list of two displays and looks at which
 * of the two came back. Wrong values for the output path, display, area, codec or window end in an
 * error, and the first failing check decides which; other settings fall back to a default or are
 * clamped. The window tests add the rules on what may not stand beside a window.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_display_service.h"
#include "session/start_params.h"

namespace vireo {
namespace {

using nlohmann::json;

// GoogleTest makes a new fixture for each test, so a test may change `displays` without affecting
// the others.
class StartParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    displays.mainId = 3;
    // The ids leave gaps, so 0 is not connected, and the main display comes second, so a default
    // of 3 can't come from taking the first entry.
    displays.displays = {{1, Rect{-1440, 0, 1440, 900}, {}, {}}, {3, Rect{0, 0, 1920, 1080}, {}, {}}};
    // Fixes the home directory, so that the expansion of "~" gives the same path on every machine.
    // The 1 replaces a value that is already set.
    setenv("HOME", "/home/tester", 1);
  }
  StartParamsResult parse(const std::string& text) { return parseStartParams(json::parse(text), displays); }

  FakeDisplayService displays;
};

// Each command fails, and several fail more than one check to pin the order: out, display, rect,
// codec. The id 4294967297 is 2^32 + 1, which cut to 32 bits would be the connected display 1; it
// must be refused and printed in full. The string "3" is refused although display 3 exists.
TEST_F(StartParamsTest, RejectsWithTheFirstFailingCheck) {
  // The escaped bytes are the UTF-8 form of the ≥ sign. The string has to outlive the table, whose
  // rows keep only its c_str() pointer.
  const std::string needs = "rect needs numeric x, y, width, height (\xE2\x89\xA5 2)";
  struct Case {
    const char* command;
    const char* message;
    const char* code;
  } cases[] = {
      {R"({"cmd":"start"})", R"("out" must be an absolute path)", "bad-args"},
      {R"({"out":5})", R"("out" must be an absolute path)", "bad-args"},
      {R"({"out":"rel/a.mp4"})", R"("out" must be an absolute path)", "bad-args"},
      {R"({"out":"~/a.mp4"})", R"("out" must be an absolute path)", "bad-args"},
      // A bad "out" hides a bad codec.
      {R"({"out":"a.mp4","codec":"x"})", R"("out" must be an absolute path)", "bad-args"},
      {R"({"out":"/a.mp4","displayId":0})", "display 0 is not connected (have [1, 3])", "no-display"},
      {R"({"out":"/a.mp4","displayId":5.5})", "display 5.5 is not connected (have [1, 3])", "no-display"},
      {R"({"out":"/a.mp4","displayId":-1})", "display -1 is not connected (have [1, 3])", "no-display"},
      {R"({"out":"/a.mp4","displayId":4294967297})", "display 4294967297 is not connected (have [1, 3])",
       "no-display"},
      {R"({"out":"/a.mp4","displayId":"3"})", "display 3 is not connected (have [1, 3])", "no-display"},
      {R"({"out":"/a.mp4","rect":{"x":0,"y":0,"width":1,"height":10}})", needs.c_str(), "bad-args"},
      {R"({"out":"/a.mp4","rect":{"x":0,"y":0,"width":10}})", needs.c_str(), "bad-args"},
      {R"({"out":"/a.mp4","rect":{"x":"0","y":0,"width":10,"height":10}})", needs.c_str(), "bad-args"},
      {R"({"out":"/a.mp4","rect":[0,0,10,10]})", "rect must be an object or null", "bad-args"},
      {R"({"out":"/a.mp4","rect":5})", "rect must be an object or null", "bad-args"},
      {R"({"out":"/a.mp4","codec":"H264"})", "codec must be auto, h264 or hevc", "bad-args"},
      // Display before rect before codec.
      {R"({"out":"/a.mp4","displayId":9,"rect":5,"codec":"x"})", "display 9 is not connected (have [1, 3])",
       "no-display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = parse(c.command);
    // Stops here if the command was accepted, since std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<ArgError>(result));
    EXPECT_EQ(std::get<ArgError>(result).description, c.message);
    EXPECT_EQ(std::get<ArgError>(result).code, c.code);
  }
}

// Display 3 is in the fixture's list, so only the failed listing can make it unknown. The failure
// is reported as a missing display with nothing to offer, not as an error of its own.
TEST_F(StartParamsTest, EmptyDisplayListPrintsEmptyBrackets) {
  displays.listFails = true;
  auto result = parse(R"({"out":"/a.mp4","displayId":3})");
  ASSERT_TRUE(std::holds_alternative<ArgError>(result));
  EXPECT_EQ(std::get<ArgError>(result).description, "display 3 is not connected (have [])");
}

// With "out" alone everything else takes its default; the unknown-to-settings key "cmd" does no
// harm.
TEST_F(StartParamsTest, DefaultsAndLenientFallbacks) {
  auto result = parse(R"({"cmd":"start","out":"/tmp/x.mp4"})");
  ASSERT_TRUE(std::holds_alternative<StartParams>(result));
  const auto& p = std::get<StartParams>(result);
  EXPECT_EQ(p.out, "/tmp/x.mp4");
  EXPECT_EQ(p.displayId, 3u);  // the main display
  EXPECT_FALSE(p.rect);
  EXPECT_EQ(p.fps, 60);
  EXPECT_TRUE(p.excludeWindowIds.empty());
  EXPECT_EQ(p.codec, "auto");
  // The three optionals must hold no value, which is how a setting that was left out differs from
  // one that was given.
  EXPECT_FALSE(p.cursorOut || p.cursorsDir || p.micDeviceId);
  EXPECT_FALSE(p.systemAudio || p.microphone || p.debugShowCursor || p.debugPattern);
}

// Shows how far each setting bends. fps is cut to a whole number and kept within 1 to 240, so
// 29.97 gives 29, -30 gives 1 and 1000 gives 240, while the string "30" counts as not given and
// leaves 60. Lists drop entries that aren't numbers but keep order and duplicates:
// [5,"6",7,null,5] gives 5, 7, 5. In a rect, true counts as 1.
TEST_F(StartParamsTest, ReadsEachSetting) {
  struct Case {
    const char* keys;  // added to {"out":"/a.mp4", ...}
    std::function<void(const StartParams&)> check;
  } cases[] = {
      {R"("displayId":null)", [](const StartParams& p) { EXPECT_EQ(p.displayId, 3u); }},
      {R"("displayId":1)", [](const StartParams& p) { EXPECT_EQ(p.displayId, 1u); }},
      {R"("displayId":1.7)", [](const StartParams& p) { EXPECT_EQ(p.displayId, 1u); }},
      {R"("rect":null)", [](const StartParams& p) { EXPECT_FALSE(p.rect); }},
      {R"("rect":{"x":-5.5,"y":true,"width":2,"height":300})",
       [](const StartParams& p) { EXPECT_EQ(p.rect, (Rect{-5.5, 1, 2, 300})); }},
      {R"("fps":0)", [](const StartParams& p) { EXPECT_EQ(p.fps, 1); }},
      {R"("fps":-30)", [](const StartParams& p) { EXPECT_EQ(p.fps, 1); }},
      {R"("fps":1000)", [](const StartParams& p) { EXPECT_EQ(p.fps, 240); }},
      {R"("fps":29.97)", [](const StartParams& p) { EXPECT_EQ(p.fps, 29); }},
      {R"("fps":"30")", [](const StartParams& p) { EXPECT_EQ(p.fps, 60); }},
      {R"("excludeWindowIds":[5,"6",7,null,5])",
       [](const StartParams& p) { EXPECT_EQ(p.excludeWindowIds, (std::vector<uint32_t>{5, 7, 5})); }},
      {R"("excludeWindowIds":5)", [](const StartParams& p) { EXPECT_TRUE(p.excludeWindowIds.empty()); }},
      {R"("codec":5)", [](const StartParams& p) { EXPECT_EQ(p.codec, "auto"); }},
      {R"("codec":"hevc")", [](const StartParams& p) { EXPECT_EQ(p.codec, "hevc"); }},
      {R"("cursorOut":"")", [](const StartParams& p) { EXPECT_FALSE(p.cursorOut); }},
      {R"("cursorOut":"~/c/log.json","cursorsDir":"/tmp/shapes")",
       [](const StartParams& p) {
         // Here a leading "~" is replaced by HOME, whereas "out" refuses such a path.
         EXPECT_EQ(p.cursorOut, std::filesystem::path("/home/tester/c/log.json"));
         EXPECT_EQ(p.cursorsDir, std::filesystem::path("/tmp/shapes"));
       }},
      {R"("systemAudio":1,"microphone":true,"debugShowCursor":2)",
       [](const StartParams& p) {
         // A flag takes true or the number 1. The 2 given for debugShowCursor doesn't count as
         // true, and neither does the string "true" in the next row.
         EXPECT_TRUE(p.systemAudio);
         EXPECT_TRUE(p.microphone);
         EXPECT_FALSE(p.debugShowCursor);
       }},
      {R"("systemAudio":"true","microphone":0)",
       [](const StartParams& p) { EXPECT_FALSE(p.systemAudio || p.microphone); }},
      {R"("micDeviceId":"")", [](const StartParams& p) { EXPECT_EQ(p.micDeviceId, ""); }},
      {R"("micDeviceId":3)", [](const StartParams& p) { EXPECT_FALSE(p.micDeviceId); }},
      {R"("debugSource":"pattern")", [](const StartParams& p) { EXPECT_TRUE(p.debugPattern); }},
      {R"("debugSource":"Pattern")", [](const StartParams& p) { EXPECT_FALSE(p.debugPattern); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Puts the row's keys behind a valid "out", so that the setting under test is the only thing
    // that can go wrong.
    auto result = parse(std::string(R"({"out":"/a.mp4",)") + c.keys + "}");
    ASSERT_TRUE(std::holds_alternative<StartParams>(result));
    c.check(std::get<StartParams>(result));
  }
}

// "window" takes the place of a display and an area: an X window id or the
// desktop's dialog, never beside displayId, rect or windows to leave out.
TEST_F(StartParamsTest, WindowChoice) {
  struct Case {
    const char* command;
    // Rows with an error leave windowId and pick unchecked, since a refused command has no
    // parameters to compare.
    std::optional<uint32_t> windowId;
    bool pick;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"out":"/a.mp4","window":4194311})", 4194311u, false, nullptr},
      {R"({"out":"/a.mp4","window":"pick"})", std::nullopt, true, nullptr},
      // null is no window: the main display.
      {R"({"out":"/a.mp4","window":null,"displayId":1})", std::nullopt, false, nullptr},
      // null beside a window does not count as naming a display or an area.
      {R"({"out":"/a.mp4","window":7,"displayId":null,"rect":null})", 7u, false, nullptr},
      {R"({"out":"/a.mp4","window":7,"displayId":3})", std::nullopt, false,
       "window can't be combined with displayId or rect"},
      {R"({"out":"/a.mp4","window":"pick","rect":{"x":0,"y":0,"width":10,"height":10}})", std::nullopt, false,
       "window can't be combined with displayId or rect"},
      // The combination is reported even where the display itself is wrong.
      {R"({"out":"/a.mp4","window":7,"displayId":99})", std::nullopt, false,
       "window can't be combined with displayId or rect"},
      {R"({"out":"/a.mp4","window":0})", std::nullopt, false, "window must be a window id or \"pick\""},
      {R"({"out":"/a.mp4","window":-4})", std::nullopt, false, "window must be a window id or \"pick\""},
      {R"({"out":"/a.mp4","window":12.5})", std::nullopt, false, "window must be a window id or \"pick\""},
      {R"({"out":"/a.mp4","window":4294967296})", std::nullopt, false, "window must be a window id or \"pick\""},
      {R"({"out":"/a.mp4","window":"Pick"})", std::nullopt, false, "window must be a window id or \"pick\""},
      {R"({"out":"/a.mp4","window":"7"})", std::nullopt, false, "window must be a window id or \"pick\""},
      {R"({"out":"/a.mp4","window":7,"excludeWindowIds":[8]})", std::nullopt, false,
       "excludeWindowIds can't be used when recording one window"},
      // An empty or unusable list leaves nothing out: no conflict.
      {R"({"out":"/a.mp4","window":7,"excludeWindowIds":["8"]})", 7u, false, nullptr},
      // A bad "out" still comes first.
      {R"({"out":"a.mp4","window":"x"})", std::nullopt, false, "\"out\" must be an absolute path"},
  };
  // The rows also fix an order: a bad "out" is reported before a bad window, and a window beside a
  // display before the question whether that display exists. The id 4294967296 is 2^32, one more
  // than 32 bits hold, and is refused rather than wrapped to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = parse(c.command);
    // A window beside usable ids to leave out is refused, but ["8"] holds no number, so the list
    // ends up empty and there is no conflict.
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<ArgError>(result));
      EXPECT_EQ(std::get<ArgError>(result).description, c.error);
      // Every refusal in this table shares one code, even the row with display 99, which alone
      // would be "no-display".
      EXPECT_EQ(std::get<ArgError>(result).code, "bad-args");
      continue;
    }
    // The text after << is built only when the assertion fails, and then the result does hold an
    // ArgError, so this std::get can't throw.
    ASSERT_TRUE(std::holds_alternative<StartParams>(result)) << std::get<ArgError>(result).description;
    const auto& params = std::get<StartParams>(result);
    // An accepted row has an id or the pick flag, never both. With "window" null it has neither,
    // and the command records a display as usual.
    EXPECT_EQ(params.windowId, c.windowId);
    EXPECT_EQ(params.windowPick, c.pick);
    // A window takes the place of an area, and the null-window row gives none either, so rect is
    // unset in each accepted row.
    EXPECT_FALSE(params.rect);
  }
}

}  // namespace
}  // namespace vireo
