// The sample tables of a fragmented MP4, gathered one fragment at a time as
// the file grows, and the movie box that makes the finished file a plain MP4
// without moving its media: every sample stays where its fragment put it and
// the new chunk offsets point there. Pure byte work, no file access; the
// caller hands in whole top-level boxes with their offsets in the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vireo::mp4 {

// A run of equal values in a sample table: `count` samples of `value`.
struct Run {
  uint32_t count = 0;
  int64_t value = 0;
};

// Consecutive samples of one track stored back to back from `offset`.
struct Chunk {
  uint64_t offset = 0;
  uint32_t samples = 0;
};

// One track as the tables of a plain MP4 describe it.
struct TrackTable {
  uint32_t trackId = 0;
  uint32_t timescale = 0;  // of the track's media, from its media header
  // Where presentation starts in media time, from the start's edit list
  // (the AAC priming it skips); -1 when the track has none.
  int64_t editMediaTime = -1;
  std::vector<uint32_t> sizes;                // one per sample, bytes
  std::vector<Run> durations;                 // decode time steps, media ticks
  std::vector<Run> compositionOffsets;        // presentation minus decode time
  bool hasCompositionOffsets = false;         // any of them not zero
  std::vector<uint32_t> syncSamples;          // 1-based numbers
  std::vector<Chunk> chunks;
  uint64_t duration = 0;                      // sum of the sample durations
  // The fragments' defaults for this track (track extends box).
  uint32_t defaultSampleDescription = 1;
  uint32_t defaultDuration = 0;
  uint32_t defaultSize = 0;
  uint32_t defaultFlags = 0;

  size_t sampleCount() const { return sizes.size(); }
};

// Follows a fragmented MP4 as written: the movie box from the start, then
// each movie fragment box. Any failure leaves `failed()` set with a reason;
// the file is then to be left as it is.
class FragmentedMovie {
 public:
  // The movie box written at the start (with its movie extends box).
  bool readMovie(std::span<const uint8_t> moov, uint64_t offset);
  // One movie fragment box that starts at `offset` in the file.
  bool addFragment(std::span<const uint8_t> moof, uint64_t offset);

  // The complete movie box for the samples seen so far: the start's boxes
  // with real durations, the edit lists recomputed to the media's length,
  // the sample descriptions as they were and full sample tables; no movie
  // extends box. The tracks at the positions in `leftOut` (counted from 0)
  // are not listed; at least one track must remain. Empty when the tables
  // cannot be written.
  std::vector<uint8_t> movieBox(std::span<const size_t> leftOut = {}) const;

  // Whether the movie box had a movie extends box: without one the file is
  // a plain MP4, whose samples are in tables this class does not read.
  bool fragmented() const { return fragmented_; }
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  uint64_t movieOffset() const { return movieOffset_; }
  uint64_t movieSize() const { return movie_.size(); }
  const std::vector<TrackTable>& tracks() const { return tracks_; }

 private:
  bool fail(std::string why);
  bool addTrackFragment(std::span<const uint8_t> traf, uint64_t moofOffset, uint64_t& nextDataOffset);

  std::vector<uint8_t> movie_;
  uint64_t movieOffset_ = 0;
  std::vector<TrackTable> tracks_;
  std::string failure_;
  bool fragmented_ = false;
};

// The bytes that turn the start's movie box, at [movieOffset, movieOffset +
// movieSize), into a free box followed by the header of one media data box
// that runs to `newMovieOffset`: every fragment box, media box and the
// fragment index after it become the inside of that media data box, where
// no reader looks for boxes, and the new movie box at `newMovieOffset` is
// the only one a reader finds. Empty when the old box is too small to hold
// the two headers.
std::vector<uint8_t> coverWithMediaData(uint64_t movieOffset, uint64_t movieSize, uint64_t newMovieOffset);

}  // namespace vireo::mp4
