// "--cursor-shapes" on a private X server with a cursor theme: every standard
// cursor is classified as itself, "current" names the root window's cursor,
// and a folder receives the standard cursors' images.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo::test {
namespace {

// The order matters as much as the names: the report's rows are searched for in this list from
// front to back, so moving an entry breaks the test.
const std::vector<std::string> kTableOrder = {
    "arrow", "iBeam", "pointingHand", "openHand", "closedHand", "crosshair",
    "resizeLeftRight", "resizeUpDown", "operationNotAllowed", "contextualMenu",
    "dragCopy", "dragLink", "disappearingItem", "iBeamVertical", "columnResize",
    "rowResize", "zoomIn", "zoomOut"};

// Sets theme and size explicitly, so the results do not depend on the user's cursor settings. The
// report and the client that sets the root cursor both run with it.
std::map<std::string, std::string> themeEnv(const XvfbServer& x) {
  auto env = x.env();
  env["XCURSOR_THEME"] = "DMZ-White";
  env["XCURSOR_SIZE"] = "24";
  return env;
}

std::string toolPath(const std::string& name) { return std::string(VIREO_TEST_TOOLS_DIR) + "/" + name; }

nlohmann::json runReport(const XvfbServer& x, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{vireoBinary(), "--cursor-shapes"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto result = runProcess(argv, "", themeEnv(x));
  // EXPECT is used because ASSERT needs a function returning void; with no event the result is an
  // empty object.
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto events = result.events();
  EXPECT_EQ(events.size(), 1u) << result.out;
  return events.empty() ? nlohmann::json::object() : events[0];
}

// Width and height from a PNG's header; {0, 0} when it is no PNG.
std::pair<int, int> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The 24 bytes are the 8-byte signature, the first chunk's length and type at 8 and 12, then
  // width at 16 and height at 20, both big-endian. A shorter or missing file makes the read fail
  // and gives {0, 0}.
  std::string head(24, '\0');
  in.read(head.data(), 24);
  if (!in || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  const auto be32 = [&](size_t at) {
    // The uint8_t casts stop bytes from 0x80 up from turning negative as char. Bytes 0, 0, 1, 0
    // give 1 << 8, which is 256.
    return int(uint8_t(head[at])) << 24 | int(uint8_t(head[at + 1])) << 16 |
           int(uint8_t(head[at + 2])) << 8 | int(uint8_t(head[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST(CursorShapeReport, EveryStandardCursorIsClassifiedAsItself) {
  XvfbServer x;
  const auto report = runReport(x);
  EXPECT_EQ(report["ok"], true);
  const auto& standards = report["standards"];
  ASSERT_GE(standards.size(), 8u) << report.dump();  // the theme provides most of the table
  EXPECT_EQ(standards[0]["id"], "arrow");
  size_t position = 0;
  for (const auto& row : standards) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["classifiedAs"], row["id"]);
    // Rows keep the table's order.
    const auto at = std::find(kTableOrder.begin() + long(position), kTableOrder.end(), row["id"]);
    ASSERT_NE(at, kTableOrder.end());
    // The next search starts one past this match: after "arrow" at index 0 it starts at 1. A
    // repeated or earlier id is then not found, while entries the theme lacks may be skipped.
    position = size_t(at - kTableOrder.begin()) + 1;
    EXPECT_GT(row["size"]["w"].get<double>(), 0);
    EXPECT_GT(row["size"]["h"].get<double>(), 0);
    EXPECT_GE(row["hotspot"]["x"].get<double>(), 0);
    EXPECT_LT(row["hotspot"]["x"].get<double>(), row["size"]["w"].get<double>());
  }
  const auto& pair = report["closestPair"];
  ASSERT_TRUE(pair.contains("a")) << pair.dump();
  EXPECT_NE(pair["a"], pair["b"]);
  EXPECT_GE(pair["alpha"].get<double>() + pair["luma"].get<double>(), 0);
  // Xvfb's own root cursor is no theme cursor.
  EXPECT_TRUE(report["current"].get<std::string>().starts_with("custom-")) << report["current"];
}

TEST(CursorShapeReport, CurrentNamesTheRootWindowsCursor) {
  struct Case {
    // Passed to the client in this order; the report must give the table's id and not the theme's
    // name, so "hand2" or "pointer" reads as "pointingHand".
    std::vector<std::string> names;  // as the table tries them
    const char* id;
  } cases[] = {
      {{"pointer", "hand2"}, "pointingHand"},
      {{"text", "xterm"}, "iBeam"},
      {{"crosshair"}, "crosshair"},
  };
  XvfbServer x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> argv{toolPath("cursor_client"), "root"};
    argv.insert(argv.end(), c.names.begin(), c.names.end());
    Process client(argv, themeEnv(x));
    // The root cursor has to be in place before the report looks at it, so the test waits for the
    // client's "ready" line.
    ASSERT_TRUE(client.waitForOutput(1, "ready", std::chrono::seconds(10)));
    EXPECT_EQ(runReport(x)["current"], c.id);
    client.closeStdin();
    // Waiting here keeps two clients from setting the root cursor of the shared server at the same
    // time.
    client.wait();
  }
}

TEST(CursorShapeReport, FolderReceivesOneImagePerStandardCursor) {
  XvfbServer x;
  TempDir dir;
  const auto report = runReport(x, {dir.path()});
  std::set<std::string> expected;
  for (const auto& row : report["standards"]) {
    const std::string name = "std-" + row["id"].get<std::string>() + ".png";
    expected.insert(name);
    SCOPED_TRACE(name);
    const auto [w, h] = pngSize(dir.file(name));
    // The image's pixel size must equal the reported size; a missing file gives 0 and fails here.
    EXPECT_EQ(w, row["size"]["w"].get<int>());
    EXPECT_EQ(h, row["size"]["h"].get<int>());
  }
  // The root cursor met on the way is a custom shape, saved as in a recording.
  const std::string current = report["current"];
  expected.insert(current + ".png");
  EXPECT_GT(pngSize(dir.file(current + ".png")).first, 0);

  std::set<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    written.insert(entry.path().filename().string());
  }
  // Comparing whole sets catches a surplus file as well as a missing one.
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace vireo::test
