/*
 * Runs the standard cursors through one fresh CursorShapes registry and collects the answers as
 * JSON. The first pass classifies each row and, given a folder, saves its image; the second
 * fingerprints the rows again and compares them pairwise. The cursor shown now goes through the
 * same registry last, after the table's shapes have been identified.
 */
#include "cursor/shape_report.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include "cursor/cursor_shapes.h"

namespace vireo {

JsonObject shapeReport(const std::shared_ptr<CursorService>& cursors,
                       const std::optional<std::string>& folder) {
  std::optional<std::filesystem::path> dir;
  if (folder) dir = std::filesystem::path(*folder);
  CursorShapes registry(cursors, dir);
  const std::vector<StandardCursor> table =
      cursors ? cursors->standardCursors() : std::vector<StandardCursor>{};

  JsonArray standards;
  for (const auto& row : table) {
    if (!row.cursor) continue;
    const CursorObject& cursor = *row.cursor;
    const int index = registry.identifyCursor(cursor);
    standards.push_back(JsonObject{
        {"id", row.id},
        {"classifiedAs", registry.shapes()[size_t(index)].id},
        {"size", JsonObject{{"w", cursor.size.width}, {"h", cursor.size.height}}},
        {"hotspot", JsonObject{{"x", cursor.hotspot.x}, {"y", cursor.hotspot.y}}},
    });
    if (dir) {
      if (auto png = pngData(cursor)) {
        // A developer's preview: a failed write is of no consequence.
        std::ofstream file(*dir / ("std-" + row.id + ".png"), std::ios::binary | std::ios::trunc);
        file.write(png->data(), std::streamsize(png->size()));
      }
    }
  }

  struct Kept {
    std::string id;
    CursorShapes::Fingerprint fingerprint;
  };
  std::vector<Kept> kept;
  for (const auto& row : table) {
    if (!row.cursor) continue;
    // An image with no size or raster yields no fingerprint, so it is not compared, though its row
    // stays in standards.
    if (auto fp = makeFingerprint(*row.cursor)) kept.push_back(Kept{row.id, *fp});
  }
  JsonObject closestPair;
  float best = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < kept.size(); ++i) {
    for (size_t j = i + 1; j < kept.size(); ++j) {
      // Two ids with an equal hash count as one image; their distance of 0 would hide the closest
      // pair that differs.
      if (kept[i].fingerprint.hash == kept[j].fingerprint.hash) continue;
      const MeanDifferences d = meanDifferences(kept[i].fingerprint, kept[j].fingerprint);
      if (best > d.luma + d.alpha) {
        best = d.luma + d.alpha;
        closestPair = JsonObject{
            {"a", kept[i].id}, {"b", kept[j].id}, {"alpha", d.alpha}, {"luma", d.luma}};
      }
    }
  }

  JsonValue current("nil");
  if (CursorRef shown = cursors ? cursors->currentCursor() : nullptr) {
    // identifyCursor may append to the list during this expression; shapes() returns the vector
    // itself, and the element is looked up only after that call.
    current = registry.shapes()[size_t(registry.identifyCursor(*shown))].id;
  }

  return JsonObject{
      {"ok", true},
      {"standards", std::move(standards)},
      {"closestPair", std::move(closestPair)},
      {"current", std::move(current)},
  };
}

}  // namespace vireo
