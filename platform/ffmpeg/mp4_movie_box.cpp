/*
 * Turns the movie box and fragment boxes of a fragmented MP4 into one sample table per track, then
 * writes a single movie box that describes the same samples without fragments. readMovie has to
 * succeed first: addFragment matches its track fragments against the IDs and defaults gathered
 * there and appends to those tables, and movieBox rewrites the kept copy of the start's box around
 * them. The first failure sticks and makes these three refuse from then on. coverWithMediaData
 * uses none of this state; it builds the bytes that hide the start's movie box and the fragments
 * behind it.
 */
#include "platform/ffmpeg/mp4_movie_box.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/ffmpeg/big_endian.h"

namespace vireo::mp4 {
namespace {

// Sample flags: the sample is not a sync sample.
constexpr uint32_t kNonSyncSample = 0x10000;
// Track fragment header flags.
constexpr uint32_t kBaseDataOffsetPresent = 0x1;
// The optional fields follow the track ID in the order of these bits, so addTrackFragment has to
// read them in that order too.
constexpr uint32_t kSampleDescriptionPresent = 0x2;
constexpr uint32_t kDefaultDurationPresent = 0x8;
constexpr uint32_t kDefaultSizePresent = 0x10;
constexpr uint32_t kDefaultFlagsPresent = 0x20;
// Announces no field of its own; it only changes which base the data offsets count from.
constexpr uint32_t kDefaultBaseIsMoof = 0x20000;
// Track run flags.
constexpr uint32_t kDataOffsetPresent = 0x1;
// One field for the whole run, which replaces the default flags for the first sample only.
constexpr uint32_t kFirstSampleFlagsPresent = 0x4;
// This bit and the three below announce a 32-bit field in every sample's entry, stored in the
// order of the bits.
constexpr uint32_t kSampleDurationPresent = 0x100;
constexpr uint32_t kSampleSizePresent = 0x200;
constexpr uint32_t kSampleFlagsPresent = 0x400;
constexpr uint32_t kSampleCompositionPresent = 0x800;

using Bytes = std::span<const uint8_t>;

// Holds views into the parsed buffer, not copies: a Box is valid only as long as the bytes given
// to boxesIn.
struct Box {
  std::string_view type;
  Bytes whole;  // header and body
  Bytes body;
};

// The boxes that fill `in` exactly, or nothing when they do not.
std::optional<std::vector<Box>> boxesIn(Bytes in) {
  std::vector<Box> boxes;
  size_t at = 0;
  while (at < in.size()) {
    if (in.size() - at < 8) return std::nullopt;
    uint64_t size = readBe32(in.data() + at);
    size_t header = 8;
    if (size == 1) {
      if (in.size() - at < 16) return std::nullopt;
      size = readBe64(in.data() + at + 8);
      header = 16;
    } else if (size == 0) {
      // Size 0 means the box runs to the end of what encloses it.
      size = in.size() - at;
    }
    // Compared with what is left instead of added to `at`, so a huge 64-bit size cannot wrap
    // around. Refusing sizes below the header also guarantees that the loop moves on.
    if (size < header || size > in.size() - at) return std::nullopt;
    Box box;
    box.type = std::string_view(reinterpret_cast<const char*>(in.data() + at + 4), 4);
    box.whole = in.subspan(at, size_t(size));
    box.body = box.whole.subspan(header);
    boxes.push_back(box);
    at += size_t(size);
  }
  return boxes;
}

// The first box of that type, or nullptr; the pointer leads into `boxes` and lives no longer than
// that vector.
const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// Reads fields from a box body; any read past the end clears `ok`.
class Fields {
 public:
  // Once a read fails, later reads give 0 or an empty span and `ok` stays cleared, so a caller can
  // read a row of fields and check once at the end, before using any of them.
  explicit Fields(Bytes b) : b_(b) {}
  uint8_t u8() { return fits(1) ? b_[at_++] : 0; }
  uint32_t u24() {
    if (!fits(3)) return 0;
    uint32_t v = uint32_t{b_[at_]} << 16 | uint32_t{b_[at_ + 1]} << 8 | b_[at_ + 2];
    at_ += 3;
    return v;
  }
  uint32_t u32() {
    if (!fits(4)) return 0;
    uint32_t v = readBe32(b_.data() + at_);
    at_ += 4;
    return v;
  }
  uint64_t u64() {
    if (!fits(8)) return 0;
    uint64_t v = readBe64(b_.data() + at_);
    at_ += 8;
    return v;
  }
  Bytes take(size_t n) {
    if (!fits(n)) return {};
    Bytes v = b_.subspan(at_, n);
    at_ += n;
    return v;
  }
  // Nothing left is not a failure: zero bytes always fit while `ok` holds.
  Bytes rest() { return take(b_.size() - std::min(at_, b_.size())); }
  bool ok() const { return ok_; }

 private:
  bool fits(size_t n) {
    // `at_` never passes the end, so the subtraction cannot wrap.
    if (ok_ && b_.size() - at_ >= n) return true;
    ok_ = false;
    return false;
  }
  Bytes b_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Writes boxes; sizes are filled in when a box closes.
class BoxWriter {
 public:
  // Returns the position of the size field for close(), not a pointer, because the buffer may move
  // as it grows. `type` needs four characters.
  size_t open(const char* type) {
    const size_t at = out_.size();
    u32(0);
    out_.insert(out_.end(), type, type + 4);
    return at;
  }
  size_t openFull(const char* type, uint8_t version, uint32_t flags) {
    const size_t at = open(type);
    u32(uint32_t{version} << 24 | (flags & 0xffffff));
    return at;
  }
  // Counts everything written since open() as the box's content, so an inner box must be closed
  // before the one around it.
  void close(size_t at) { writeBe32(out_.data() + at, static_cast<uint32_t>(out_.size() - at)); }
  void u16(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    writeBe32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    writeBe64(b, v);
    out_.insert(out_.end(), b, b + 8);
  }
  void bytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// `value` ticks of `from` per second in ticks of `to`, to the nearest.
uint64_t rescale(uint64_t value, uint32_t to, uint32_t from) {
  // The product is taken in 128 bits so that it cannot overflow, and half of `from` is added to
  // round. 1001 ticks at 30000 become (48048000 + 15000) / 30000 = 1602 at 48000. `from` must not
  // be 0, which readMovie ensures by refusing such time scales.
  const unsigned __int128 scaled = (static_cast<unsigned __int128>(value) * to + from / 2) / from;
  return scaled > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(scaled);
}

// Run-length coding as the time tables store it: 1024, 1024, 512 becomes {2, 1024}, {1, 512}. A
// run whose 32-bit count is full is followed by another with the same value.
void appendRun(std::vector<Run>& runs, int64_t value) {
  if (!runs.empty() && runs.back().value == value && runs.back().count < kMax32) {
    ++runs.back().count;
  } else {
    runs.push_back(Run{1, value});
  }
}

// A movie, track or media header with a new duration (and, for the movie
// and media headers, a new time scale when `timescale` is set). `middle` is
// the length of the fields between the modification time and the duration:
// the time scale (4 bytes) or the track ID and a reserved word (8 bytes).
// Version 1 (64-bit times) only when a value needs it.
std::optional<std::vector<uint8_t>> timedHeader(const Box& box, size_t middle, std::optional<uint32_t> timescale,
                                                uint64_t duration) {
  Fields f(box.body);
  const uint8_t version = f.u8();
  const uint32_t flags = f.u24();
  const uint64_t created = version == 1 ? f.u64() : f.u32();
  const uint64_t modified = version == 1 ? f.u64() : f.u32();
  Bytes between = f.take(middle);
  // The old duration is skipped at the width its version gives it; `duration` takes its place.
  if (version == 1) {
    f.u64();
  } else {
    f.u32();
  }
  Bytes rest = f.rest();
  if (!f.ok() || version > 1) return std::nullopt;
  // Decided from the values alone, so a version 1 header whose times all fit comes out as version
  // 0, and a version 0 header can grow.
  const bool wide = created > kMax32 || modified > kMax32 || duration > kMax32;
  BoxWriter w;
  // The type is a view without a terminator, hence the copy.
  const size_t at = w.openFull(std::string(box.type).c_str(), wide ? 1 : 0, flags);
  if (wide) {
    w.u64(created);
    w.u64(modified);
  } else {
    w.u32(uint32_t(created));
    w.u32(uint32_t(modified));
  }
  if (timescale) {
    w.u32(*timescale);
    // The old time scale is the first 4 bytes of `between`, so a caller that passes `timescale`
    // needs a `middle` of at least 4.
    w.bytes(between.subspan(4));
  } else {
    w.bytes(between);
  }
  if (wide) {
    w.u64(duration);
  } else {
    w.u32(uint32_t(duration));
  }
  w.bytes(rest);
  w.close(at);
  return std::move(w.out());
}

// Where presentation starts in a track's media time. Only the start's edit
// list moves it: the plain file presents the samples as the fragmented one.
struct Presentation {
  bool edit = false;
  uint64_t mediaStart = 0;
  uint64_t mediaLength = 0;  // media ticks presented
};

Presentation presentationOf(const TrackTable& t) {
  Presentation p;
  // A track without samples gets no edit, as there is nothing for it to present.
  p.edit = t.editMediaTime >= 0 && t.sampleCount() > 0;
  if (p.edit) p.mediaStart = uint64_t(t.editMediaTime);
  // With 480000 ticks of media and a start at 1024, 478976 are presented. A start beyond the end
  // gives 0 instead of wrapping around.
  p.mediaLength = t.duration > p.mediaStart ? t.duration - p.mediaStart : 0;
  return p;
}

void writeSampleTables(BoxWriter& w, const TrackTable& t, Bytes sampleDescriptions) {
  w.bytes(sampleDescriptions);

  size_t at = w.openFull("stts", 0, 0);
  w.u32(uint32_t(t.durations.size()));
  for (const Run& r : t.durations) {
    w.u32(r.count);
    // Fits 32 bits: durations come from 32-bit fields, and addTrackFragment refuses a gap that
    // would stretch one further.
    w.u32(uint32_t(r.value));
  }
  w.close(at);

  if (t.hasCompositionOffsets) {
    // Version 1 stores signed offsets, version 0 unsigned ones, so a single negative offset
    // decides for the whole table.
    const bool negative =
        std::any_of(t.compositionOffsets.begin(), t.compositionOffsets.end(), [](const Run& r) { return r.value < 0; });
    at = w.openFull("ctts", negative ? 1 : 0, 0);
    w.u32(uint32_t(t.compositionOffsets.size()));
    for (const Run& r : t.compositionOffsets) {
      w.u32(r.count);
      w.u32(uint32_t(r.value));
    }
    w.close(at);
  }

  // Without the box every sample is a sync sample.
  if (t.syncSamples.size() != t.sampleCount()) {
    // Written even when the list is empty: a track with samples but no sync sample must say so,
    // since leaving the box out would say the opposite.
    at = w.openFull("stss", 0, 0);
    w.u32(uint32_t(t.syncSamples.size()));
    for (uint32_t n : t.syncSamples) w.u32(n);
    w.close(at);
  }

  at = w.openFull("stsc", 0, 0);
  // The number of entries is known only after the loop, so a 0 holds its place and is overwritten
  // below.
  const size_t countAt = w.out().size();
  w.u32(0);
  uint32_t entries = 0;
  for (size_t i = 0; i < t.chunks.size(); ++i) {
    // An entry holds until the next one, so only changes are written: chunks of 30, 30 and 12
    // samples give (1, 30) and (3, 12).
    if (i > 0 && t.chunks[i].samples == t.chunks[i - 1].samples) continue;
    w.u32(uint32_t(i + 1));  // first chunk, counted from 1
    w.u32(t.chunks[i].samples);
    // Always the first one, because addTrackFragment refuses samples that use another.
    w.u32(1);  // sample description
    ++entries;
  }
  writeBe32(w.out().data() + countAt, entries);
  w.close(at);

  at = w.openFull("stsz", 0, 0);
  w.u32(0);  // sizes differ: one per sample
  w.u32(uint32_t(t.sizes.size()));
  for (uint32_t size : t.sizes) w.u32(size);
  w.close(at);

  // The box has one width for all its entries, so one chunk beyond 32 bits moves every offset to
  // 64.
  const bool wide = std::any_of(t.chunks.begin(), t.chunks.end(), [](const Chunk& c) { return c.offset > kMax32; });
  at = w.openFull(wide ? "co64" : "stco", 0, 0);
  w.u32(uint32_t(t.chunks.size()));
  for (const Chunk& c : t.chunks) {
    if (wide) {
      w.u64(c.offset);
    } else {
      w.u32(uint32_t(c.offset));
    }
  }
  w.close(at);
}

}  // namespace

// Keeps the first reason only, and returns false so that callers can return its result directly.
bool FragmentedMovie::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

// `moov` is the whole box with its header, and `offset` its place in the file. Tracks are stored
// in the order of their boxes, which movieBox relies on to pair the two again.
bool FragmentedMovie::readMovie(Bytes moov, uint64_t offset) {
  if (failed()) return false;
  if (!movie_.empty()) return fail("a second movie box");
  auto top = boxesIn(moov);
  if (!top || top->size() != 1 || (*top)[0].type != "moov") return fail("the movie box is damaged");
  auto boxes = boxesIn((*top)[0].body);
  if (!boxes) return fail("the movie box is damaged");
  for (const Box& box : *boxes) {
    if (box.type == "trak") {
      auto trak = boxesIn(box.body);
      const Box* tkhd = trak ? find(*trak, "tkhd") : nullptr;
      const Box* mdia = trak ? find(*trak, "mdia") : nullptr;
      auto media = mdia ? boxesIn(mdia->body) : std::nullopt;
      const Box* mdhd = media ? find(*media, "mdhd") : nullptr;
      if (!tkhd || !mdhd) return fail("a track without its headers");
      TrackTable t;
      Fields th(tkhd->body);
      const uint8_t thVersion = th.u8();
      // Skips the flags and both times to reach the track ID: 3 + 8 + 8 bytes in version 1, 3 + 4
      // + 4 in version 0. The media header below has its time scale at the same place.
      th.take(thVersion == 1 ? 19 : 11);
      t.trackId = th.u32();
      Fields mh(mdhd->body);
      const uint8_t mhVersion = mh.u8();
      mh.take(mhVersion == 1 ? 19 : 11);
      t.timescale = mh.u32();
      if (!th.ok() || !mh.ok() || t.trackId == 0 || t.timescale == 0) return fail("a track without its headers");
      if (const Box* edts = find(*trak, "edts")) {
        auto edits = boxesIn(edts->body);
        const Box* elst = edits ? find(*edits, "elst") : nullptr;
        if (!elst) return fail("an edit box without an edit list");
        Fields e(elst->body);
        const uint8_t version = e.u8();
        e.u24();
        const uint32_t count = e.u32();
        // The edit's own length is skipped, as movieBox works it out anew from the samples.
        if (version == 1) e.u64();
        else e.u32();
        const int64_t mediaTime = version == 1 ? int64_t(e.u64()) : int64_t(int32_t(e.u32()));
        // A negative media time marks an empty edit, which delays the track; Presentation can only
        // express a start within the media, so it is refused like a list of several edits.
        if (!e.ok() || count != 1 || mediaTime < 0) return fail("an edit list other than one edit");
        t.editMediaTime = mediaTime;
      }
      tracks_.push_back(t);
    }
  }
  // Handled after all tracks are known, so the defaults find their track wherever this box stands.
  // Its absence is no failure here; it only leaves `fragmented_` unset.
  if (const Box* mvex = find(*boxes, "mvex")) {
    fragmented_ = true;
    auto extends = boxesIn(mvex->body);
    if (!extends) return fail("the movie extends box is damaged");
    for (const Box& trex : *extends) {
      if (trex.type != "trex") continue;
      Fields f(trex.body);
      f.u32();
      const uint32_t id = f.u32();
      auto track = std::find_if(tracks_.begin(), tracks_.end(), [&](const TrackTable& t) { return t.trackId == id; });
      if (track == tracks_.end()) continue;
      track->defaultSampleDescription = f.u32();
      track->defaultDuration = f.u32();
      track->defaultSize = f.u32();
      track->defaultFlags = f.u32();
      if (!f.ok()) return fail("the movie extends box is damaged");
    }
  }
  if (tracks_.empty()) return fail("a movie without tracks");
  // Kept as a copy because `moov` is only a view, and set last: a filled `movie_` means that the
  // box was read whole.
  movie_.assign(moov.begin(), moov.end());
  movieOffset_ = offset;
  return true;
}

// A failure part way leaves the tables half extended, which does no harm to the result because
// movieBox gives nothing after a failure.
bool FragmentedMovie::addFragment(Bytes moof, uint64_t offset) {
  if (failed()) return false;
  if (movie_.empty()) return fail("a fragment before the movie box");
  auto top = boxesIn(moof);
  if (!top || top->size() != 1 || (*top)[0].type != "moof") return fail("a fragment box is damaged");
  auto boxes = boxesIn((*top)[0].body);
  if (!boxes) return fail("a fragment box is damaged");
  // Without a base of its own, a track's data follows the previous track's.
  uint64_t nextDataOffset = offset;
  for (const Box& box : *boxes) {
    // `nextDataOffset` is passed by reference and comes back as the end of this track's data, so
    // the order of the track fragments matters.
    if (box.type == "traf" && !addTrackFragment(box.body, offset, nextDataOffset)) return false;
  }
  return true;
}

bool FragmentedMovie::addTrackFragment(Bytes traf, uint64_t moofOffset, uint64_t& nextDataOffset) {
  auto boxes = boxesIn(traf);
  const Box* tfhd = boxes ? find(*boxes, "tfhd") : nullptr;
  if (!tfhd) return fail("a track fragment without its header");
  Fields h(tfhd->body);
  h.u8();
  const uint32_t flags = h.u24();
  const uint32_t id = h.u32();
  auto track = std::find_if(tracks_.begin(), tracks_.end(), [&](const TrackTable& t) { return t.trackId == id; });
  if (track == tracks_.end()) return fail("a fragment of an unknown track");
  TrackTable& t = *track;
  // An explicit offset wins over both: the fragment box's start if the flag asks for it, else the
  // end of the previous track's data.
  uint64_t base = flags & kDefaultBaseIsMoof ? moofOffset : nextDataOffset;
  if (flags & kBaseDataOffsetPresent) base = h.u64();
  const uint32_t description = flags & kSampleDescriptionPresent ? h.u32() : t.defaultSampleDescription;
  const uint32_t defaultDuration = flags & kDefaultDurationPresent ? h.u32() : t.defaultDuration;
  const uint32_t defaultSize = flags & kDefaultSizePresent ? h.u32() : t.defaultSize;
  const uint32_t defaultFlags = flags & kDefaultFlagsPresent ? h.u32() : t.defaultFlags;
  if (!h.ok()) return fail("a track fragment header is damaged");

  if (const Box* tfdt = find(*boxes, "tfdt")) {
    Fields d(tfdt->body);
    const uint8_t version = d.u8();
    d.u24();
    const uint64_t decodeTime = version == 1 ? d.u64() : d.u32();
    if (!d.ok()) return fail("a decode time box is damaged");
    // `t.duration` is the sum of all sample durations so far, and thus the decode time at which
    // the next sample is due.
    if (decodeTime < t.duration) return fail("a fragment that overlaps the one before");
    if (decodeTime > t.duration) {
      // A gap in decode time: the sample before it lasts until the fragment.
      if (t.durations.empty()) return fail("a track that starts after time 0");
      Run& last = t.durations.back();
      const uint64_t longer = uint64_t(last.value) + (decodeTime - t.duration);
      if (longer > kMax32) return fail("a gap in a track too long for its time scale");
      // Only the last sample may grow. With a run {3, 1000} and a fragment at 3500 instead of
      // 3000, the runs become {2, 1000}, {1, 1500}.
      if (last.count > 1) {
        // Lowered before the push, which may move the runs and leave `last` dangling.
        --last.count;
        t.durations.push_back(Run{1, int64_t(longer)});
      } else {
        last.value = int64_t(longer);
      }
      t.duration = decodeTime;
    }
  }

  uint64_t dataAt = base;
  for (const Box& box : *boxes) {
    if (box.type != "trun") continue;
    Fields r(box.body);
    const uint8_t version = r.u8();
    const uint32_t runFlags = r.u24();
    const uint32_t count = r.u32();
    // The offset is signed and counts from the base, not from the previous run: 516 with a base of
    // 10000 gives 10516. A run without one continues where the last run ended.
    if (runFlags & kDataOffsetPresent) dataAt = base + int64_t(int32_t(r.u32()));
    const uint32_t firstFlags = runFlags & kFirstSampleFlagsPresent ? r.u32() : defaultFlags;
    if (!r.ok()) return fail("a track run is damaged");
    if (count == 0) continue;
    if (description != 1) return fail("a fragment with another sample description");
    // Sample numbers and table counts are 32-bit in the movie box, so the total has to stay below
    // that.
    if (t.sizes.size() + count >= kMax32) return fail("too many samples");
    // The samples of a run lie back to back, so each run becomes one chunk with a single offset.
    t.chunks.push_back(Chunk{dataAt, count});
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t duration = runFlags & kSampleDurationPresent ? r.u32() : defaultDuration;
      const uint32_t size = runFlags & kSampleSizePresent ? r.u32() : defaultSize;
      uint32_t sampleFlags = i == 0 ? firstFlags : defaultFlags;
      // A sample's own flags override both the defaults and the first sample's flags. These fields
      // must be read in the order duration, size, flags, composition offset.
      if (runFlags & kSampleFlagsPresent) sampleFlags = r.u32();
      int64_t composition = 0;
      if (runFlags & kSampleCompositionPresent) {
        const uint32_t raw = r.u32();
        composition = version == 0 ? int64_t(raw) : int64_t(int32_t(raw));
      }
      // Checked for each sample, so a count beyond what the box has fields for ends at the first
      // missing one.
      if (!r.ok()) return fail("a track run is damaged");
      t.sizes.push_back(size);
      appendRun(t.durations, duration);
      appendRun(t.compositionOffsets, composition);
      if (composition != 0) t.hasCompositionOffsets = true;
      // Its size is already in the table, so the table's length is this sample's number, counted
      // from 1.
      if (!(sampleFlags & kNonSyncSample)) t.syncSamples.push_back(uint32_t(t.sizes.size()));
      t.duration += duration;
      dataAt += size;
    }
  }
  nextDataOffset = dataAt;
  return true;
}

// Copies the start's movie box part by part, replacing the durations, edit lists and sample tables
// and dropping the left-out tracks. Empty when a part cannot be read or no track would remain.
std::vector<uint8_t> FragmentedMovie::movieBox(std::span<const size_t> leftOut) const {
  if (failed() || movie_.empty()) return {};
  auto top = boxesIn(movie_);
  // Needs no check: readMovie parsed the same bytes before it kept them.
  auto boxes = boxesIn((*top)[0].body);
  // Positions that match no track have no effect.
  auto listed = [&](size_t index) { return std::find(leftOut.begin(), leftOut.end(), index) == leftOut.end(); };
  size_t kept = 0;
  for (size_t i = 0; i < tracks_.size(); ++i) kept += listed(i);
  if (kept == 0) return {};

  // The finest track time scale: every track's end stays within half a tick
  // of its media.
  uint32_t timescale = 1;
  uint64_t movieDuration = 0;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (listed(i)) timescale = std::max(timescale, tracks_[i].timescale);
  }
  // A second pass, because the time scale is final only after the first. With tracks at 48000 and
  // 90000, the movie runs at 90000, and 478976 audio ticks count as 898080.
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const TrackTable& t = tracks_[i];
    if (listed(i)) movieDuration = std::max(movieDuration, rescale(presentationOf(t).mediaLength, timescale, t.timescale));
  }

  BoxWriter w;
  const size_t moov = w.open("moov");
  size_t trackIndex = 0;
  for (const Box& box : *boxes) {
    if (box.type == "mvhd") {
      auto header = timedHeader(box, 4, timescale, movieDuration);
      if (!header) return {};
      w.bytes(*header);
    } else if (box.type == "trak") {
      // Advances for left-out tracks too, else the tables of later tracks would shift.
      const size_t index = trackIndex++;
      if (!listed(index)) continue;
      const TrackTable& t = tracks_[index];
      const Presentation p = presentationOf(t);
      const uint64_t trackDuration = rescale(p.mediaLength, timescale, t.timescale);
      auto parts = boxesIn(box.body);
      if (!parts) return {};
      const size_t trak = w.open("trak");
      for (const Box& part : *parts) {
        if (part.type == "tkhd") {
          auto header = timedHeader(part, 8, std::nullopt, trackDuration);
          if (!header) return {};
          w.bytes(*header);
          if (p.edit) {
            // The media time is signed in version 0, so its limit is half that of the duration.
            const bool wide = trackDuration > kMax32 || p.mediaStart > uint64_t(std::numeric_limits<int32_t>::max());
            const size_t edts = w.open("edts");
            const size_t elst = w.openFull("elst", wide ? 1 : 0, 0);
            w.u32(1);
            if (wide) {
              w.u64(trackDuration);
              w.u64(p.mediaStart);
            } else {
              w.u32(uint32_t(trackDuration));
              w.u32(uint32_t(p.mediaStart));
            }
            w.u32(0x00010000);  // rate 1.0
            w.close(elst);
            w.close(edts);
          }
        } else if (part.type == "edts") {
          // Written again after the track header, with the real length.
        } else if (part.type == "mdia") {
          auto media = boxesIn(part.body);
          if (!media) return {};
          const size_t mdia = w.open("mdia");
          for (const Box& m : *media) {
            if (m.type == "mdhd") {
              // The whole media in the track's own ticks, including what the edit list skips; the
              // track header above has only the presented part, in movie ticks.
              auto header = timedHeader(m, 4, std::nullopt, t.duration);
              if (!header) return {};
              w.bytes(*header);
            } else if (m.type == "minf") {
              auto info = boxesIn(m.body);
              if (!info) return {};
              const size_t minf = w.open("minf");
              for (const Box& i : *info) {
                if (i.type != "stbl") {
                  w.bytes(i.whole);
                  continue;
                }
                auto tables = boxesIn(i.body);
                const Box* stsd = tables ? find(*tables, "stsd") : nullptr;
                // Only the sample descriptions are carried over; the other tables are written anew
                // from the fragments, and without descriptions the samples could not be decoded.
                if (!stsd) return {};
                const size_t stbl = w.open("stbl");
                writeSampleTables(w, t, stsd->whole);
                w.close(stbl);
              }
              w.close(minf);
            } else {
              w.bytes(m.whole);
            }
          }
          w.close(mdia);
        } else {
          w.bytes(part.whole);
        }
      }
      w.close(trak);
    } else if (box.type != "mvex") {
      // Only the movie extends box is dropped, since it tells readers to expect fragments.
      w.bytes(box.whole);
    }
  }
  w.close(moov);
  return std::move(w.out());
}

// Gives exactly `movieSize` bytes to lay over the old movie box: a free box, then at its end the
// header of a media data box that reaches to the new movie box. The fragment boxes in between
// become plain payload, so no sample moves and the chunk offsets stay right. With the old box at
// 32, 1000 bytes long, and the new one at 500000, the free box takes 992 bytes and the media data
// box starts at 1024 with size 498976.
std::vector<uint8_t> coverWithMediaData(uint64_t movieOffset, uint64_t movieSize, uint64_t newMovieOffset) {
  const uint64_t mediaStart = movieOffset + movieSize;
  if (newMovieOffset < mediaStart) return {};
  const uint64_t largest = newMovieOffset - mediaStart;
  // The size covers the header as well; once the sum passes 32 bits, the 16-byte form is needed.
  const uint64_t header = largest + 8 <= kMax32 ? 8 : 16;
  // The free box needs 8 bytes for its own header.
  if (movieSize < header + 8) return {};
  std::vector<uint8_t> bytes(size_t(movieSize), 0);
  const uint64_t freeSize = movieSize - header;
  writeBe32(bytes.data(), uint32_t(freeSize));
  std::memcpy(bytes.data() + 4, "free", 4);
  uint8_t* mdat = bytes.data() + freeSize;
  const uint64_t mdatSize = header + largest;
  if (header == 8) {
    writeBe32(mdat, uint32_t(mdatSize));
  } else {
    // Size 1 says that the real size follows the type as 64 bits.
    writeBe32(mdat, 1);
    writeBe64(mdat + 8, mdatSize);
  }
  std::memcpy(mdat + 4, "mdat", 4);
  return bytes;
}

}  // namespace vireo::mp4
