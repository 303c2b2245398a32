/*
 * Recognises cursor images and gives each shape id an index in a growing list. A cursor passes the
 * cheap checks first, its serial and a hash of its exact pixels; an unseen one is scaled down to a
 * fingerprint and compared with the standard cursors, which the constructor fingerprinted
 * beforehand. A match takes the standard's id. Otherwise the id is derived from the fingerprint's
 * hash, and the picture is saved as a PNG when a directory is set.
 */
#include "cursor/cursor_shapes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/decimal.h"
#include "common/diagnostic_line.h"
#include "cursor/area_scaler.h"
#include "platform/png_encoder.h"

namespace vireo {
namespace {

// Relative to the larger ratio: 1.00 against 1.04 differs by 0.04, within 0.04 × 1.04 = 0.0416.
constexpr double kAspectTolerance = 0.04;
constexpr double kHotTolerance = 0.06;
// This and the luma limit apply to mean differences per fingerprint pixel, on a scale from 0 to 1.
constexpr float kAlphaThreshold = 0.035f;
constexpr float kLumaThreshold = 0.05f;
const Point kFallbackArrowHotspot{4, 4};
const Size kFallbackArrowSize{17, 23};

// Whole-number conversions for the hash mixes; a value that is not finite
// counts as 0 rather than being undefined.
int64_t truncated(double v) { return std::isfinite(v) ? int64_t(v) : 0; }
int64_t rounded(double v) { return std::isfinite(v) ? int64_t(roundHalfAway(v)) : 0; }

bool hasBitmap(const CursorObject& cursor) {
  return cursor.pixelsWide > 0 && cursor.pixelsHigh > 0 &&
         cursor.pixels.size() == size_t(cursor.pixelsWide) * size_t(cursor.pixelsHigh);
}

double aspectRatio(const CursorShapes::Fingerprint& fp) {
  // The divisor is at least 1, so a tiny or zero height cannot blow up the ratio.
  return fp.size.width / std::max(fp.size.height, 1.0);
}

// Writes all of `bytes` to `fd`; 0 or the errno of the failure.
int writeAll(int fd, const std::string& bytes) {
  // write may accept fewer bytes than asked, so each round resumes after those already taken. An
  // interrupted call is repeated, and a result of 0 becomes EIO so that the loop cannot spin.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += size_t(n);
  }
  return 0;
}

// Creates `path` exclusively and writes it in place, for file systems
// without hard links (FAT drives, some network and FUSE mounts). Readers may
// see it while it is written; a failure removes it. The error text, or
// nothing on success or when the file already exists.
std::optional<std::string> writeNewFileInPlace(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return std::string(std::strerror(errno));
  }
  int error = writeAll(fd, bytes);
  // EINVAL and EROFS say that this file cannot be synchronised, not that its data failed to reach
  // the disk, so they do not fail the write.
  if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) error = errno;
  // close can be the first call to report a delayed write error, so its result counts too, but an
  // earlier error takes precedence.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return std::string(std::strerror(error));
  }
  return std::nullopt;
}

// Writes the bytes to a fresh file beside `path` and links it into place, so
// the file appears whole or not at all, and a file already there (another
// recording's) stays as it is. Where the file system has no hard links the
// file is created in place instead, still never replacing one. The error
// text, or nothing on success.
std::optional<std::string> writeNewFileAtomically(const std::filesystem::path& path,
                                                  const std::string& bytes) {
  // Together with the process id, the counter keeps the temporary names of simultaneous writes
  // apart.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  // Appended piece by piece: g++ 12 takes `"." + std::string&&` for an
  // overlapping copy (-Wrestrict) once inlined.
  temp.replace_filename(std::string(".").append(path.filename().string()).append(".")
                            .append(std::to_string(getpid())).append(".")
                            .append(std::to_string(counter++)).append(".tmp"));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  int error = writeAll(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::string(std::strerror(error));
  }
  // Unlike rename, link fails with EEXIST when the target exists, which is what leaves an existing
  // file untouched.
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved before the unlink below, which may overwrite errno.
  error = errno;
  ::unlink(temp.c_str());
  if (linked == 0 || error == EEXIST) return std::nullopt;
  // No hard links here (FAT answers EPERM, others EOPNOTSUPP or ENOSYS).
  if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) return writeNewFileInPlace(path, bytes);
  return std::string(std::strerror(error));
}

}  // namespace

// Passing an earlier result as h continues the same hash over further bytes; the order of the
// pieces matters.
uint64_t fnv1a(const void* data, size_t n, uint64_t h) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= kFnvPrime;
  }
  return h;
}

// Feeds the value in as eight bytes, lowest first, so the result does not depend on the machine's
// byte order. The unsigned conversion gives negative values a defined bit pattern.
uint64_t mixInteger(uint64_t h, int64_t value) {
  const auto bits = uint64_t(value);
  for (int i = 0; i < 8; ++i) {
    h ^= (bits >> (8 * i)) & 0xff;
    h *= kFnvPrime;
  }
  return h;
}

// Hashes the exact picture together with its geometry, as the key of the quick cache. The pixel
// dimensions must be part of it: a 2 × 8 and a 4 × 4 picture can hold the same sequence of pixels.
// Without a complete bitmap there is no key.
std::optional<uint64_t> quickHash(const CursorObject& cursor) {
  if (!hasBitmap(cursor)) return std::nullopt;
  uint64_t h = kFnvOffsetBasis;
  // The bytes of each 32-bit pixel, least significant first, whatever the
  // machine's byte order.
  for (uint32_t p : cursor.pixels) {
    for (int i = 0; i < 4; ++i) {
      h ^= (p >> (8 * i)) & 0xff;
      h *= kFnvPrime;
    }
  }
  // Geometry counts in truncated quarter points: 3.3 gives 13.2 and 3.4 gives 13.6, and both enter
  // the hash as 13.
  h = mixInteger(h, truncated(4 * cursor.hotspot.x));
  h = mixInteger(h, truncated(4 * cursor.hotspot.y));
  h = mixInteger(h, truncated(4 * cursor.size.width));
  h = mixInteger(h, truncated(4 * cursor.size.height));
  h = mixInteger(h, cursor.pixelsWide);
  h = mixInteger(h, cursor.pixelsHigh);
  return h;
}

// Reduces a cursor to a fixed grid of alpha and luma plus its relative hotspot and size, so
// bitmaps of different resolutions can be compared. Gives nothing without a positive size and a
// complete bitmap.
std::optional<CursorShapes::Fingerprint> makeFingerprint(const CursorObject& cursor) {
  const double w = cursor.size.width;
  const double h = cursor.size.height;
  // The negated form refuses NaN as well as zero and negative sizes, before the divisions by w and
  // h below.
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  if (!hasBitmap(cursor)) return std::nullopt;
  const std::vector<uint8_t> raster = areaAverageToRgba(
      cursor.pixels, cursor.pixelsWide, cursor.pixelsHigh, kFingerprintSide, kFingerprintSide);
  if (raster.size() != kFingerprintPixels * 4) return std::nullopt;

  CursorShapes::Fingerprint fp;
  uint64_t hash = kFnvOffsetBasis;
  for (size_t i = 0; i < kFingerprintPixels; ++i) {
    const uint8_t r = raster[i * 4], g = raster[i * 4 + 1], b = raster[i * 4 + 2];
    const uint8_t a = raster[i * 4 + 3];
    fp.alpha[i] = float(a) / 255.0f;
    const float l = (0.299f * float(r) + 0.587f * float(g)) + 0.114f * float(b);
    fp.luma[i] = l / 255.0f;
    // Dropping the low four bits lets slightly different renderings often hash alike: alpha 200
    // and 205 both become 12. Values on either side of a step, such as 207 and 208, still differ,
    // which is why matching does not rely on the hash alone.
    const uint8_t coarse[2] = {uint8_t(a >> 4), uint8_t(int(std::min(l, 255.0f)) >> 4)};
    hash = fnv1a(coarse, 2, hash);
  }
  // Half-point steps, coarser than in the quick hash: 3.9 and 4.1 both count as 8.
  hash = mixInteger(hash, rounded(2 * cursor.hotspot.x));
  hash = mixInteger(hash, rounded(2 * cursor.hotspot.y));
  hash = mixInteger(hash, rounded(2 * w));
  hash = mixInteger(hash, rounded(2 * h));
  fp.hash = hash;
  fp.hot = Point{cursor.hotspot.x / w, cursor.hotspot.y / h};
  fp.size = Size{w, h};
  return fp;
}

MeanDifferences meanDifferences(const CursorShapes::Fingerprint& a,
                                const CursorShapes::Fingerprint& b) {
  const size_t n = a.alpha.size();
  float alphaSum = 0, lumaSum = 0;
  for (size_t k = 0; k < n; ++k) {
    alphaSum += std::fabs(a.alpha[k] - b.alpha[k]);
    lumaSum += std::fabs(a.luma[k] - b.luma[k]);
  }
  return MeanDifferences{alphaSum / float(n), lumaSum / float(n)};
}

// An equal hash settles the match at once. Otherwise the entries within the aspect, hotspot and
// pixel limits compete, and the smallest sum of mean differences wins.
std::optional<std::string> matchStandard(const CursorShapes::Fingerprint& fp,
                                         const std::vector<CursorShapes::Standard>& standards) {
  for (const auto& entry : standards) {
    if (entry.fingerprint.hash == fp.hash) return entry.id;
  }
  const CursorShapes::Standard* best = nullptr;
  float bestScore = 0;
  const double aspect = aspectRatio(fp);
  for (const auto& entry : standards) {
    const auto& other = entry.fingerprint;
    const double otherAspect = aspectRatio(other);
    if (std::fabs(aspect - otherAspect) > kAspectTolerance * std::max(aspect, otherAspect)) continue;
    if (std::fabs(fp.hot.x - other.hot.x) > kHotTolerance ||
        std::fabs(fp.hot.y - other.hot.y) > kHotTolerance) {
      continue;
    }
    const MeanDifferences d = meanDifferences(fp, other);
    if (!(d.alpha < kAlphaThreshold && d.luma < kLumaThreshold)) continue;
    const float score = d.luma + d.alpha;
    // The strict comparison keeps the earlier entry on a tie, so the order of the standards
    // matters.
    if (!best || bestScore > score) {
      best = &entry;
      bestScore = score;
    }
  }
  if (!best) return std::nullopt;
  return best->id;
}

// Keeps the low 48 bits, which are twelve hex digits and with the terminator fill the buffer
// exactly. A hash of 0xabc gives "custom-000000000abc".
std::string customShapeId(uint64_t hash) {
  char digits[13];
  std::snprintf(digits, sizeof digits, "%012llx",
                static_cast<unsigned long long>(hash & 0xffffffffffffull));
  return std::string("custom-") + digits;
}

std::optional<std::string> pngData(const CursorObject& cursor) {
  if (!hasBitmap(cursor)) return std::nullopt;
  // PNG keeps straight alpha; the bitmap is premultiplied.
  std::vector<uint8_t> rgba(cursor.pixels.size() * 4);
  for (size_t i = 0; i < cursor.pixels.size(); ++i) {
    const uint32_t p = cursor.pixels[i];
    const uint32_t a = p >> 24;
    const uint32_t c[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
    for (int k = 0; k < 3; ++k) {
      // Undoes the premultiplication, rounded to nearest: colour 64 at alpha 128 gives (16320 +
      // 64) / 128 = 128. Alpha 0 would divide by zero and has no colour left to recover; the cap
      // covers a channel larger than its alpha.
      rgba[i * 4 + size_t(k)] = a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (c[k] * 255 + a / 2) / a));
    }
    rgba[i * 4 + 3] = uint8_t(a);
  }
  return encodePng(rgba.data(), cursor.pixelsWide, cursor.pixelsHigh);
}

JsonObject shapeObject(const CursorShapes::Shape& shape) {
  return JsonObject{
      {"id", shape.id},
      {"hotspot", JsonObject{{"x", decimalNumber(shape.hotspot.x, 2)},
                             {"y", decimalNumber(shape.hotspot.y, 2)}}},
      {"size", JsonObject{{"w", decimalNumber(shape.size.width, 2)},
                          {"h", decimalNumber(shape.size.height, 2)}}},
      {"custom", shape.custom},
  };
}

CursorShapes::CursorShapes(std::shared_ptr<CursorService> cursors,
                           std::optional<std::filesystem::path> cursorsDir)
    : cursors_(std::move(cursors)), cursorsDir_(std::move(cursorsDir)) {
  if (!cursors_) return;
  for (const auto& row : cursors_->standardCursors()) {
    // Rows without a cursor, or whose cursor yields no fingerprint, are left out and can never be
    // matched.
    if (!row.cursor) continue;
    if (auto fp = makeFingerprint(*row.cursor)) standards_.push_back(Standard{row.id, *fp});
  }
}

int CursorShapes::identifyCursor(const CursorObject& cursor) {
  // An index below 0 means that no shape has been identified yet, so an equal serial alone is not
  // enough.
  if (lastCursor_ == cursor.serial && lastIndex_ >= 0) return lastIndex_;
  // Stored before the hash checks, so a new cursor object with known pixels is hashed once and its
  // next call ends at the test above.
  lastCursor_ = cursor.serial;

  const std::optional<uint64_t> quick = quickHash(cursor);
  if (quick) {
    if (lastQuick_ == quick && lastIndex_ >= 0) return lastIndex_;
    if (auto cached = quickCache_.find(*quick); cached != quickCache_.end()) {
      lastQuick_ = quick;
      lastIndex_ = cached->second;
      return lastIndex_;
    }
  }

  ++fingerprints_;
  const Point hotspot = cursor.hotspot;
  const Size size = cursor.size;
  int index = 0;
  if (auto fp = makeFingerprint(cursor)) {
    if (auto standardId = matchStandard(*fp, standards_)) {
      // If the standard id is already listed, the hotspot and size recorded first stay in force.
      index = addShape(Shape{*standardId, hotspot, size, false});
    } else {
      const std::string id = customShapeId(fp->hash);
      // Must come before addShape, which registers the id; after it the test would never find the
      // id new and no picture would be saved.
      if (!indexById_.count(id)) saveShapeImage(cursor, id);
      index = addShape(Shape{id, hotspot, size, true});
    }
  } else {
    // Without a fingerprint the previous shape is kept, or the arrow is used when there is none.
    index = lastIndex_ >= 0 ? lastIndex_ : arrowIndex();
  }

  if (quick) quickCache_[*quick] = index;
  lastQuick_ = quick;
  lastIndex_ = index;
  return index;
}

// Reuses a listed arrow, else takes hotspot and size from the platform's standard arrow, else from
// the fixed fallback. The call may therefore add a shape to the list.
int CursorShapes::arrowIndex() {
  if (auto found = indexById_.find("arrow"); found != indexById_.end()) return found->second;
  Shape arrow{"arrow", kFallbackArrowHotspot, kFallbackArrowSize, false};
  if (cursors_) {
    for (const auto& row : cursors_->standardCursors()) {
      if (row.id == "arrow" && row.cursor) {
        arrow.hotspot = row.cursor->hotspot;
        arrow.size = row.cursor->size;
        break;
      }
    }
  }
  return addShape(arrow);
}

// New shapes go at the end, so indices already handed out, including those in recorded samples,
// keep their meaning. A known id returns its existing index and the new hotspot and size are
// ignored.
int CursorShapes::addShape(const Shape& shape) {
  if (auto found = indexById_.find(shape.id); found != indexById_.end()) return found->second;
  shapes_.push_back(shape);
  const int index = int(shapes_.size()) - 1;
  indexById_[shape.id] = index;
  return index;
}

void CursorShapes::saveShapeImage(const CursorObject& cursor, const std::string& id) {
  if (!cursorsDir_) return;
  const std::filesystem::path path = *cursorsDir_ / (id + ".png");
  std::error_code ignored;
  // symlink_status looks at the entry itself, so even a dangling link counts as existing. Checking
  // here avoids encoding a picture that would not be written.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) return;
  const std::optional<std::string> data = pngData(cursor);
  if (!data) return;
  // A failed save is logged and nothing more; the shape still gets its index.
  if (auto error = writeNewFileAtomically(path, *data)) {
    logLine("could not save " + path.string() + ": " + *error);
  }
}

}  // namespace vireo
