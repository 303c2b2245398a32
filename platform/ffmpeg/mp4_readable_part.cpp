#include "platform/ffmpeg/mp4_readable_part.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/ffmpeg/big_endian.h"
#include "platform/ffmpeg/read_fully.h"

namespace vireo {
namespace {

uint64_t readableLength(int fd, uint64_t end) {
  uint64_t at = 0;
  while (at < end) {
    if (end - at < 8) return at;  // a header cut in two
    uint8_t h[16];
    if (!readFullyAt(fd, at, h, 8)) return end;
    uint64_t size = readBe32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (end - at < 16) return at;
      if (!readFullyAt(fd, at + 8, h + 8, 8)) return end;
      size = readBe64(h + 8);
      header = 16;
    } else if (size == 0) {
      return end;  // a box that runs to the end of the file by definition
    }
    if (size < header) return end;  // broken, not cut
    if (size > end - at) return std::memcmp(h + 4, "mdat", 4) == 0 ? end : at;
    at += size;
  }
  return end;
}

}  // namespace

Mp4ReadablePart readableMp4Part(const std::filesystem::path& file) {
  Mp4ReadablePart part;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return part;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    part.fileSize = uint64_t(st.st_size);
    part.length = readableLength(fd, part.fileSize);
  }
  ::close(fd);
  return part;
}

}  // namespace vireo
