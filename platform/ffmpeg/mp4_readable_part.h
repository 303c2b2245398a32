// How much of an MP4 a reader can use when the file was cut short (a
// recording killed, or its disk full, while a fragment was being written).
// A box of the index (a fragment's header, the movie box) that runs past the
// end cannot be read at all and is left out with everything after it; media
// data that runs past the end is kept, since the samples before the cut are
// whole and the reader ends each track at its last complete sample.
//
// The same walk tells what a reader could not open: an empty file, one that
// is not laid out in boxes, or one whose movie box (the description of its
// tracks) is missing or cut. Without a movie box nothing can be recovered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vireo {

struct Mp4ReadablePart {
  uint64_t fileSize = 0;
  uint64_t length = 0;  // the first `length` bytes are read, the rest is not
  int openError = 0;    // errno when the file could not be opened or examined
  bool boxes = false;       // it starts with an MP4 box: its first box fits, or is the file type box
  bool movie = false;       // a whole movie box lies in the readable part
  bool movieCut = false;    // the movie box runs past the end of the file
  bool fragmented = false;  // the movie box announces fragments: a recording not finished
  bool broken = false;      // a box header makes no sense; nothing after it was looked at
  bool cut() const { return length < fileSize; }
};

// Walks the top-level box headers only (and those inside the movie box). A
// file that cannot be read, or whose boxes are broken rather than cut, is
// taken whole: opening it reports that.
Mp4ReadablePart readableMp4Part(const std::filesystem::path& file);

// Why a file whose opening failed cannot be read, as far as its boxes tell:
// "the file is empty", "not an MP4 file", "the file ends inside its movie
// box, ..." and the like; empty when the boxes do not explain it.
std::string unreadableReason(const Mp4ReadablePart& part);

}  // namespace vireo
