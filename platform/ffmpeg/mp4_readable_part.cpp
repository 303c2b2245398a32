#include "platform/ffmpeg/mp4_readable_part.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ffmpeg/big_endian.h"
#include "platform/ffmpeg/read_fully.h"

namespace vireo {
namespace {

bool isType(const uint8_t* header, const char* type) { return std::memcmp(header + 4, type, 4) == 0; }

// Whether the box [from, to) holds a child box of `type` (headers only).
bool hasChild(int fd, uint64_t from, uint64_t to, const char* type) {
  uint64_t at = from;
  while (to - at >= 8) {
    uint8_t h[16];
    if (!readFullyAt(fd, at, h, 8)) return false;
    uint64_t size = readBe32(h);
    if (isType(h, type)) return true;
    if (size == 1) {
      if (to - at < 16 || !readFullyAt(fd, at + 8, h + 8, 8)) return false;
      size = readBe64(h + 8);
    }
    if (size < 8 || size > to - at) return false;
    at += size;
  }
  return false;
}

void walk(int fd, Mp4ReadablePart& part) {
  const uint64_t end = part.fileSize;
  part.length = end;
  uint64_t at = 0;
  while (at < end) {
    if (end - at < 8) {  // a header cut in two
      part.length = at;
      return;
    }
    uint8_t h[16];
    if (!readFullyAt(fd, at, h, 8)) {
      part.broken = true;
      return;
    }
    uint64_t size = readBe32(h);
    uint64_t header = 8;
    if (at == 0 && isType(h, "ftyp")) part.boxes = true;
    if (size == 1) {
      if (end - at < 16) {
        part.length = at;
        return;
      }
      if (!readFullyAt(fd, at + 8, h + 8, 8)) {
        part.broken = true;
        return;
      }
      size = readBe64(h + 8);
      header = 16;
    } else if (size == 0) {
      return;  // a box that runs to the end of the file by definition
    }
    if (size < header) {  // broken, not cut
      part.broken = true;
      return;
    }
    if (size > end - at) {
      if (isType(h, "moov")) part.movieCut = true;
      // Media data cut short keeps its whole samples. A first box that does
      // not fit is no sign of a cut: the file is not laid out in boxes.
      if (!isType(h, "mdat") && at > 0) part.length = at;
      return;
    }
    if (at == 0) part.boxes = true;
    if (isType(h, "moov") && !part.movie) {
      part.movie = true;
      part.fragmented = hasChild(fd, at + header, at + size, "mvex");
    }
    at += size;
  }
}

}  // namespace

Mp4ReadablePart readableMp4Part(const std::filesystem::path& file) {
  Mp4ReadablePart part;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    part.openError = errno;
    return part;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    part.openError = errno;
  } else if (S_ISDIR(st.st_mode)) {
    part.openError = EISDIR;
  } else if (S_ISREG(st.st_mode)) {
    part.fileSize = uint64_t(st.st_size);
    walk(fd, part);
  }
  ::close(fd);
  return part;
}

std::string unreadableReason(const Mp4ReadablePart& part) {
  if (part.openError != 0) return std::strerror(part.openError);
  if (part.fileSize == 0) return "the file is empty";
  if (!part.boxes) return "not an MP4 file";
  if (part.movieCut) return "the file ends inside its movie box, which describes its tracks";
  if (!part.movie && !part.broken) return "the file has no movie box, which describes its tracks";
  return {};
}

}  // namespace vireo
