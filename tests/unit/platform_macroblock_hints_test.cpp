// Which macroblocks the encoder is told stood still: every block any change
// since the last picture handed on touched is left to be looked at, however
// the changes were spread over frames, and nothing is claimed when where is
// unknown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/x264/macroblock_hints.h"

namespace vireo {
namespace {

using Changes = std::optional<std::vector<DamageRect>>;

// The flags as rows of '.' (constant) and '#' (to be looked at), or "none".
std::string draw(const MacroblockHints& hints, const std::optional<std::vector<uint8_t>>& flags) {
  if (!flags) return "none";
  std::string s;
  for (int row = 0; row < hints.rows(); ++row) {
    if (row) s += '/';
    for (int col = 0; col < hints.columns(); ++col) {
      const uint8_t f = (*flags)[size_t(row) * hints.columns() + col];
      s += f == MacroblockHints::kConstant ? '.' : f == 0 ? '#' : '?';
    }
  }
  return s;
}

TEST(MacroblockHints, FlagsEveryBlockUntouchedSinceThePictureLastHandedOn) {
  struct Case {
    const char* name;
    int width, height;
    // Changes noted before the picture is handed on (after a first one).
    std::vector<Changes> changes;
    const char* flags;
  } cases[] = {
      {"a repeat of a still screen", 64, 32, {}, "..../...."},
      {"a change within one block", 64, 32, {std::vector<DamageRect>{{20, 3, 4, 4}}}, ".#../...."},
      {"a change across block edges", 64, 32, {std::vector<DamageRect>{{15, 15, 2, 2}}}, "##../##.."},
      {"a change ending on a block edge", 64, 32, {std::vector<DamageRect>{{16, 0, 16, 16}}}, ".#../...."},
      {"an empty change", 64, 32, {std::vector<DamageRect>{{40, 10, 0, 5}}}, "..../...."},
      {"no change at all", 64, 32, {std::vector<DamageRect>{}}, "..../...."},
      // 1080 rows leave a half block at the bottom, 40 columns at the right.
      {"the partial blocks at the right and bottom", 40, 24, {std::vector<DamageRect>{{39, 23, 1, 1}}}, ".../..#"},
      {"a partial block untouched", 40, 24, {std::vector<DamageRect>{{0, 0, 1, 1}}}, "#../..."},
      // An area's damage comes in its own pixels and may reach past it.
      {"a change reaching past the picture", 64, 32, {std::vector<DamageRect>{{-8, -8, 12, 12}, {60, 28, 50, 50}}},
       "#.../...#"},
      {"a change wholly outside", 64, 32, {std::vector<DamageRect>{{64, 0, 10, 10}, {0, -20, 64, 20}}}, "..../...."},
      // A drawn cursor: where it was drawn last and where it is now.
      {"the cursor's old and new places", 64, 32,
       {std::vector<DamageRect>{{2, 2, 12, 18}, {40, 2, 12, 18}}}, "#.##/#.##"},
      {"changes gathered over frames not handed on", 64, 32,
       {std::vector<DamageRect>{{0, 0, 1, 1}}, std::vector<DamageRect>{{63, 31, 1, 1}}}, "#.../...#"},
      {"an unknown change among them", 64, 32,
       {std::vector<DamageRect>{{0, 0, 1, 1}}, std::nullopt, std::vector<DamageRect>{{63, 31, 1, 1}}}, "none"},
      {"every block changed", 64, 32, {std::vector<DamageRect>{{0, 0, 33, 32}}, std::vector<DamageRect>{{33, 0, 31, 32}}},
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacroblockHints hints(c.width, c.height);
    hints.changed(std::nullopt);
    EXPECT_EQ(draw(hints, hints.take()), "none") << "the first picture is new everywhere";
    for (const Changes& change : c.changes) hints.changed(change);
    EXPECT_EQ(draw(hints, hints.take()), c.flags);
  }
}

TEST(MacroblockHints, StartsAfreshWithEachPictureHandedOn) {
  MacroblockHints hints(64, 32);
  EXPECT_EQ(draw(hints, hints.take()), "none") << "nothing handed on yet";
  hints.changed(std::vector<DamageRect>{{0, 0, 64, 16}});
  EXPECT_EQ(draw(hints, hints.take()), "####/....");
  EXPECT_EQ(draw(hints, hints.take()), "..../....") << "the change was handed on already";
  hints.changed(std::nullopt);
  EXPECT_EQ(draw(hints, hints.take()), "none");
  hints.changed(std::vector<DamageRect>{{48, 16, 16, 16}});
  EXPECT_EQ(draw(hints, hints.take()), "..../...#") << "known again after an unknown change";
}

}  // namespace
}  // namespace vireo
