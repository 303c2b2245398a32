// Whether the output's path still names the file being written. A file
// whose directory entry was removed (the file deleted or renamed, its folder
// removed, its file system unmounted) still takes every write through the
// descriptors open on it, so the writer would report a file that no one can
// open. Checked by the writer's encoder thread as each fragment reaches the
// file, and once more when the file is closed.
#pragma once

#include <string>

namespace vireo {

class OutputFileWatch {
 public:
  // Holds on to the file that `path` names now (the one the muxer created).
  explicit OutputFileWatch(std::string path);
  ~OutputFileWatch();
  OutputFileWatch(const OutputFileWatch&) = delete;
  OutputFileWatch& operator=(const OutputFileWatch&) = delete;

  // Empty while `path` names that file; otherwise why the output is gone.
  std::string gone() const;

 private:
  std::string path_;
  int fd_ = -1;  // the file itself, for its identity and link count only
};

}  // namespace vireo
