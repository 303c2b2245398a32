// The registry of cursor shapes: turns a cursor object into the index of its
// shape, recognising the standard cursors by a fingerprint of their image and
// registering any other shape as "custom-" plus 12 hex digits, with its image
// saved once as a PNG. Used from one queue only (the main queue for the
// sampler and the shape report); it has no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/geometry.h"
#include "common/json_value.h"
#include "platform/cursor_service.h"

namespace vireo {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr int kFingerprintSide = 24;
constexpr size_t kFingerprintPixels = size_t(kFingerprintSide) * kFingerprintSide;

// 64-bit FNV-1a over n bytes, continuing from h.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = kFnvOffsetBasis);
// Feeds the 8 bytes of a signed 64-bit value, least significant first.
uint64_t mixInteger(uint64_t h, int64_t value);

class CursorShapes {
 public:
  struct Shape {
    std::string id;
    Point hotspot;  // points from the image's top-left corner
    Size size;      // points
    bool custom = false;
  };

  // The comparable form of one cursor image.
  struct Fingerprint {
    uint64_t hash = 0;
    std::array<float, kFingerprintPixels> alpha{};  // 0 … 1
    std::array<float, kFingerprintPixels> luma{};   // 0 … 1, from premultiplied colour
    Point hot;  // hot spot / image size
    Size size;  // points
  };

  struct Standard {
    std::string id;
    Fingerprint fingerprint;
  };

  // Fingerprints the standard table of `cursors` (which may be null: no
  // standards). Custom shape images go to `cursorsDir` when it is given.
  CursorShapes(std::shared_ptr<CursorService> cursors,
               std::optional<std::filesystem::path> cursorsDir);

  // The index of the cursor's shape (0 or more); may register a shape and
  // save its image.
  int identifyCursor(const CursorObject& cursor);
  // The "arrow" shape's index, registering it first if needed.
  int arrowIndex();
  // The index of the shape with this id; an existing entry is kept as it is.
  int addShape(const Shape& shape);
  // Writes the PNG of a custom shape as <cursorsDir>/<id>.png, once: an
  // existing file is never replaced.
  void saveShapeImage(const CursorObject& cursor, const std::string& id);

  const std::vector<Shape>& shapes() const { return shapes_; }
  const std::vector<Standard>& standards() const { return standards_; }
  int lastIndex() const { return lastIndex_; }
  // Full fingerprint computations so far.
  int fingerprints() const { return fingerprints_; }

 private:
  std::shared_ptr<CursorService> cursors_;
  std::vector<Shape> shapes_;
  std::unordered_map<std::string, int> indexById_;
  std::unordered_map<uint64_t, int> quickCache_;
  std::optional<uint64_t> lastQuick_;
  std::optional<uint64_t> lastCursor_;  // serial of the last cursor object
  int lastIndex_ = -1;
  std::vector<Standard> standards_;
  std::optional<std::filesystem::path> cursorsDir_;
  int fingerprints_ = 0;
};

// A cheap hash of the cursor's stored bitmap, hot spot and size; nothing
// when it has no bitmap.
std::optional<uint64_t> quickHash(const CursorObject& cursor);

// The 24 × 24 fingerprint; nothing when the image has no size or no raster.
std::optional<CursorShapes::Fingerprint> makeFingerprint(const CursorObject& cursor);

struct MeanDifferences {
  float alpha = 0;
  float luma = 0;
};
// Mean absolute alpha and luma differences over a's values, in single
// precision, summed in index order.
MeanDifferences meanDifferences(const CursorShapes::Fingerprint& a,
                                const CursorShapes::Fingerprint& b);

// The id of the standard cursor that the fingerprint matches: an equal hash
// first, then the closest within the tolerances; nothing otherwise.
std::optional<std::string> matchStandard(const CursorShapes::Fingerprint& fingerprint,
                                         const std::vector<CursorShapes::Standard>& standards);

// "custom-" and the low 48 bits of the hash as 12 lowercase hex digits.
std::string customShapeId(uint64_t hash);

// The PNG bytes of the cursor's image; nothing on failure.
std::optional<std::string> pngData(const CursorObject& cursor);

JsonObject shapeObject(const CursorShapes::Shape& shape);

}  // namespace vireo
