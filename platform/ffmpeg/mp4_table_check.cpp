/*
 * Walks the box tree of a file recursively and compares each entry count it knows with the bytes
 * that could back it, returning the first mismatch as text. Container boxes lead back into the
 * walk, the two default-size boxes update state, and other types go to the table check. That state
 * makes file order matter: track defaults are remembered by track id, a fragment header picks the
 * one for its track, and the runs that follow are judged by it. Read errors and malformed headers
 * produce an empty result, the same as a pass.
 */
#include "platform/ffmpeg/mp4_table_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "platform/ffmpeg/big_endian.h"
#include "platform/ffmpeg/read_fully.h"

namespace vireo {
namespace {

// Bounds the recursion between walk and visit, so deeply nested containers cannot exhaust the
// stack; anything deeper is skipped without an error.
constexpr int kMaxDepth = 16;

// Whether `count` entries of `size` bytes each fit in `room` bytes.
bool fits(uint64_t count, uint64_t size, uint64_t room) { return size == 0 || count <= room / size; }

std::string tooMany(std::string_view type, uint64_t count) {
  return "the '" + std::string(type) + "' box lists " + std::to_string(count) +
         " entries, more than the file holds";
}

class TableWalk {
 public:
  TableWalk(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}

  std::string run() { return walk(0, fileSize_, 0); }

 private:
  bool readAt(uint64_t at, uint8_t* into, size_t n) const { return readFullyAt(fd_, at, into, n); }

  // The boxes in [begin, end). A broken box structure ends the walk quietly:
  // FFmpeg reports that itself, without allocating by it.
  std::string walk(uint64_t begin, uint64_t end, int depth) {
    uint64_t at = begin;
    // `at` never passes `end`, so this unsigned subtraction cannot wrap; fewer than 8 remaining
    // bytes cannot hold a header.
    while (end - at >= 8) {
      uint8_t h[16];
      if (!readAt(at, h, 8)) return {};
      uint64_t size = readBe32(h);
      uint64_t header = 8;
      if (size == 1) {
        if (end - at < 16 || !readAt(at + 8, h + 8, 8)) return {};
        size = readBe64(h + 8);
        header = 16;
      } else if (size == 0) {
        size = end - at;  // to the end of the file or the enclosing box
      }
      if (size < header) return {};
      // A box that claims more than its parent holds is clipped, so its table is measured against
      // the bytes really there.
      const uint64_t boxEnd = size > end - at ? end : at + size;
      const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
      std::string error = visit(type, at + header, boxEnd, depth);
      // A box reaching or passing the end is the last one. Stopping here also keeps the addition
      // below from overflowing, since `size` is then smaller than what remains.
      if (!error.empty() || size >= end - at) return error;
      at += size;
    }
    return {};
  }

  std::string visit(std::string_view type, uint64_t body, uint64_t end, int depth) {
    for (std::string_view container : {"moov", "trak", "mdia", "minf", "stbl", "mvex", "moof", "traf", "edts"}) {
      if (type != container) continue;
      if (depth >= kMaxDepth) return {};
      // Keeps one track fragment's default size from leaking into the next when that one has no
      // readable header.
      if (type == "traf") fragmentSampleSize_.reset();
      return walk(body, end, depth + 1);
    }
    if (type == "trex") return readTrex(body, end);
    if (type == "tfhd") return readTfhd(body, end);
    return checkTable(type, body, end);
  }

  // Track defaults for fragments: track id, default sample size.
  std::string readTrex(uint64_t body, uint64_t end) {
    uint8_t b[24];
    if (end - body >= sizeof b && readAt(body, b, sizeof b)) trackSampleSize_[readBe32(b + 4)] = readBe32(b + 16);
    return {};
  }

  // A fragment's header: its track and, when it says so, its own default size.
  std::string readTfhd(uint64_t body, uint64_t end) {
    fragmentSampleSize_.reset();
    uint8_t b[8];
    const uint64_t length = end - body;
    if (length < 8 || !readAt(body, b, 8)) return {};
    const uint32_t flags = readBe32(b) & 0xffffff;
    const uint32_t track = readBe32(b + 4);
    // The track's default applies first; a size in the fragment header then overrides it.
    if (auto found = trackSampleSize_.find(track); found != trackSampleSize_.end())
      fragmentSampleSize_ = found->second;
    if (flags & 0x10) {
      // Optional fields precede the default size, so its position depends on the flags: with 0x19
      // it is 8 + 8 + 4 = 20, and the box body needs at least 24 bytes.
      uint64_t at = 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0) + (flags & 0x8 ? 4 : 0);
      if (length >= at + 4 && readAt(body + at, b, 4)) fragmentSampleSize_ = readBe32(b);
    }
    return {};
  }

  std::string checkTable(std::string_view type, uint64_t body, uint64_t end) {
    const uint64_t length = end - body;
    // Sixteen bytes cover the furthest count read here, at offset 12 in a version 1 'sbgp'.
    uint8_t b[16];
    // Full boxes: version and flags, the fields before the count, the count.
    auto head = [&](uint64_t countAt) { return length >= countAt + 4 && readAt(body, b, size_t(countAt + 4)); };
    // Tables sharing one layout: the count at offset 4, then entries of a fixed size from offset
    // 8.
    struct Simple {
      std::string_view type;
      uint64_t entry;
    };
    for (const Simple& s : {Simple{"stts", 8}, Simple{"ctts", 8}, Simple{"stsc", 12}, Simple{"stco", 4},
                            Simple{"co64", 8}, Simple{"stss", 4}, Simple{"stps", 4}}) {
      if (type != s.type) continue;
      if (!head(4)) return {};
      const uint32_t count = readBe32(b + 4);
      return fits(count, s.entry, length - 8) ? std::string() : tooMany(type, count);
    }
    if (type == "elst") {
      if (!head(4)) return {};
      const uint32_t count = readBe32(b + 4);
      // Version 1 edits use 64-bit duration and media time, hence 20 bytes an entry instead of 12.
      return fits(count, b[0] == 1 ? 20 : 12, length - 8) ? std::string() : tooMany(type, count);
    }
    if (type == "sbgp") {
      if (length < 4 || !readAt(body, b, 1)) return {};
      const uint64_t countAt = b[0] == 1 ? 12 : 8;
      if (!head(countAt)) return {};
      const uint32_t count = readBe32(b + countAt);
      return fits(count, 8, length - countAt - 4) ? std::string() : tooMany(type, count);
    }
    if (type == "stsz") {
      if (!head(8)) return {};
      const uint32_t sampleSize = readBe32(b + 4);
      const uint32_t count = readBe32(b + 8);
      // One size per sample, or every sample of the one size somewhere in the file.
      const bool ok = sampleSize == 0 ? fits(count, 4, length - 12) : fits(count, sampleSize, fileSize_);
      return ok ? std::string() : tooMany(type, count);
    }
    if (type == "stz2") {
      if (!head(8)) return {};
      const uint64_t bits = b[7];
      const uint32_t count = readBe32(b + 8);
      // Entries may be narrower than a byte, so the room is counted in bits: 10 bytes hold 20
      // entries of 4 bits.
      return fits(count, bits, (length - 12) * 8) ? std::string() : tooMany(type, count);
    }
    if (type == "trun") {
      if (!head(4)) return {};
      const uint32_t flags = readBe32(b) & 0xffffff;
      const uint32_t count = readBe32(b + 4);
      const uint64_t fields = 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
      // Each of the four flag bits in 0xf00 adds one 4-byte field per sample: flags 0x301 give 8
      // bytes a sample after 12 bytes of fixed fields, so a 92-byte body holds at most 10.
      const uint64_t perSample = 4 * uint64_t(__builtin_popcount(flags & 0xf00));
      if (length < fields) return {};
      // Without per-sample fields every sample has the default size, and
      // takes at least a byte of the file.
      const uint64_t sampleSize = std::max<uint64_t>(fragmentSampleSize_.value_or(1), 1);
      const bool ok = perSample > 0 ? fits(count, perSample, length - fields) : fits(count, sampleSize, fileSize_);
      return ok ? std::string() : tooMany(type, count);
    }
    return {};
  }

  int fd_;
  uint64_t fileSize_;
  // Default sample size by track id; a repeated id keeps the last value.
  std::map<uint32_t, uint32_t> trackSampleSize_;
  // Default for the current track fragment; empty when neither its header nor its track gave one.
  std::optional<uint32_t> fragmentSampleSize_;
};

}  // namespace

std::string checkMp4Tables(const std::filesystem::path& file) {
  return checkMp4Tables(file, std::numeric_limits<uint64_t>::max());
}

std::string checkMp4Tables(const std::filesystem::path& file, uint64_t length) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string error;
  // Taking the smaller length makes the cut point act as the end of the file for every check.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    error = TableWalk(fd, std::min(uint64_t(st.st_size), length)).run();
  ::close(fd);
  return error;
}

}  // namespace vireo
