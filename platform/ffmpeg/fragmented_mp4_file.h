// The fragmented MP4 file that the writer's muxer produces, followed as it
// grows and, once the muxer has closed it, finished in place as a plain MP4:
// a complete movie box appended after the media, and the start's movie box
// overwritten so that readers find only the new one. Nothing of the media
// is read or moved; the stop costs one pass over the sample tables.
//
// Used on the writer's encoder thread only. A file killed before the finish
// stays fragmented, readable up to its last fragment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ffmpeg/mp4_movie_box.h"

namespace vireo {

class FragmentedMp4File {
 public:
  // Opens `path` (already created by the muxer) for reading and writing.
  explicit FragmentedMp4File(const std::string& path);
  ~FragmentedMp4File();
  FragmentedMp4File(const FragmentedMp4File&) = delete;
  FragmentedMp4File& operator=(const FragmentedMp4File&) = delete;

  // Reads the movie box and the fragment boxes that lie whole in the first
  // `written` bytes, from where the last call stopped. Each box is read once.
  void follow(uint64_t written);

  // Makes the closed file a plain MP4 whose movie box lists every track but
  // those at the positions `leftOut` (counted from 0 in the start's movie
  // box); their samples stay in the file, referred to by no track. An empty
  // text on success; otherwise why the file was left fragmented (as the
  // muxer closed it).
  std::string finish(const std::vector<size_t>& leftOut = {});

 private:
  bool readAt(uint64_t at, uint8_t* into, size_t n) const;
  bool writeAt(uint64_t at, const uint8_t* from, size_t n) const;

  int fd_ = -1;
  int openError_ = 0;
  uint64_t next_ = 0;  // where the next top-level box starts
  bool lost_ = false;  // a box that cannot be followed past
  int readError_ = 0;  // errno of the last follow's failed read, 0 when none
  mp4::FragmentedMovie movie_;
};

}  // namespace vireo
