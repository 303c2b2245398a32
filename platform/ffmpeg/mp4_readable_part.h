// How much of an MP4 a reader can use when the file was cut short (a
// recording killed, or its disk full, while a fragment was being written).
// A box of the index (a fragment's header, the movie box) that runs past the
// end cannot be read at all and is left out with everything after it; media
// data that runs past the end is kept, since the samples before the cut are
// whole and the reader ends each track at its last complete sample.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vireo {

struct Mp4ReadablePart {
  uint64_t fileSize = 0;
  uint64_t length = 0;  // the first `length` bytes are read, the rest is not
  bool cut() const { return length < fileSize; }
};

// Walks the top-level box headers only. A file that cannot be read, or whose
// boxes are broken rather than cut, is taken whole: opening it reports that.
Mp4ReadablePart readableMp4Part(const std::filesystem::path& file);

}  // namespace vireo
