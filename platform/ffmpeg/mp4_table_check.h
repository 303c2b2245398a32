// A guard run before FFmpeg opens an MP4 for reading. FFmpeg's MP4 reader
// sizes its sample index from the entry counts in the file's tables before it
// reads the entries, so a damaged file of a few kilobytes that claims millions
// of samples makes it allocate (and touch) gigabytes. This walk reads only box
// headers and the counts, and refuses a file whose tables claim more entries
// than the bytes that could hold them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vireo {

// Empty when every table fits in the file; otherwise what is wrong, e.g.
// "the 'trun' box lists 50000000 entries, more than the file holds". A file that cannot be
// read, or is not an MP4 at all, passes: opening it reports that better.
std::string checkMp4Tables(const std::filesystem::path& file);
// The same for the first `length` bytes only (the part a reader is given).
std::string checkMp4Tables(const std::filesystem::path& file, uint64_t length);

}  // namespace vireo
