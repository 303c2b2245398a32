#include "platform/ffmpeg/output_file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vireo {

OutputFileWatch::OutputFileWatch(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
}

OutputFileWatch::~OutputFileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OutputFileWatch::gone() const {
  struct stat file {};
  if (fd_ < 0 || ::fstat(fd_, &file) != 0) return {};
  const std::string missing = "the output file is gone: " + path_;
  if (file.st_nlink == 0) return missing;
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) {
    // Only an answer that the name leads nowhere counts: a path that cannot
    // be looked up for another reason (permissions, a busy server) may
    // still name the file.
    if (errno == ENOENT || errno == ENOTDIR || errno == ESTALE) return missing + ": " + std::strerror(errno);
    return {};
  }
  // Both read now, so a file system whose numbers change over time still
  // compares like with like.
  if (named.st_dev != file.st_dev || named.st_ino != file.st_ino) return "the output file was replaced: " + path_;
  return {};
}

}  // namespace vireo
