#include "platform/ffmpeg/fragmented_mp4_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/ffmpeg/big_endian.h"
#include "platform/ffmpeg/read_fully.h"
#include "platform/mix_media.h"

namespace vireo {

namespace {

// A movie or fragment box larger than this is damage, not an index.
constexpr uint64_t kLargestIndexBox = uint64_t{256} << 20;

// Whether what was written is on the disk. A file system that cannot sync
// says nothing either way; only a failed write-back counts.
bool synced(int fd) {
  if (::fdatasync(fd) == 0) return true;
  return errno != EIO && errno != ENOSPC && errno != EDQUOT;
}

}  // namespace

FragmentedMp4File::FragmentedMp4File(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) openError_ = errno;
}

FragmentedMp4File::~FragmentedMp4File() {
  if (fd_ >= 0) ::close(fd_);
}

bool FragmentedMp4File::readAt(uint64_t at, uint8_t* into, size_t n) const {
  return readFullyAt(fd_, at, into, n);
}

bool FragmentedMp4File::writeAt(uint64_t at, const uint8_t* from, size_t n) const {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd_, from, n, off_t(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    from += put;
    at += uint64_t(put);
    n -= size_t(put);
  }
  return true;
}

void FragmentedMp4File::follow(uint64_t written) {
  readError_ = 0;
  while (fd_ >= 0 && !lost_ && !movie_.failed() && written >= next_ + 8) {
    uint8_t h[16];
    const size_t headerBytes = written - next_ >= 16 ? 16 : 8;
    if (!readAt(next_, h, headerBytes)) {
      readError_ = errno;
      return;
    }
    uint64_t size = readBe32(h);
    if (size == 1) {
      if (headerBytes < 16) return;  // the rest of the header is not there yet
      size = readBe64(h + 8);
    }
    const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    const bool wanted = type == "moov" || type == "moof";
    if (size < 8 || (wanted && size > kLargestIndexBox)) {
      // A box "to the end of the file" or a broken one: nothing after it
      // can be followed.
      lost_ = true;
      return;
    }
    if (size > written - next_) return;  // not complete yet
    if (wanted) {
      std::vector<uint8_t> box(size);
      if (!readAt(next_, box.data(), box.size())) {
        readError_ = errno;
        return;
      }
      if (type == "moov") {
        movie_.readMovie(box, next_);
      } else {
        movie_.addFragment(box, next_);
      }
    }
    next_ += size;
  }
}

std::string FragmentedMp4File::finish(const std::vector<size_t>& leftOut) {
  if (fd_ < 0) return std::string("cannot open the file: ") + std::strerror(openError_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::string("cannot read the file: ") + std::strerror(errno);
  const uint64_t end = uint64_t(st.st_size);
  follow(end);
  if (movie_.failed()) return movie_.failure();
  if (readError_ != 0) return std::string("cannot read the file back: ") + std::strerror(readError_);
  if (lost_ || next_ != end) return "the boxes do not end with the file";
  if (!movie_.fragmented()) return "not a fragmented file";
  const std::vector<uint8_t> moov = movie_.movieBox(leftOut);
  if (moov.empty()) return "the movie box cannot be written";
  const std::vector<uint8_t> cover = mp4::coverWithMediaData(movie_.movieOffset(), movie_.movieSize(), end);
  if (cover.empty()) return "the start's movie box is too small to cover";

  // The new movie box must be on the disk before the old one goes: until
  // then a reader (and a crash) still sees the fragmented file whole.
  if (!writeAt(end, moov.data(), moov.size()) || !synced(fd_)) {
    const std::string why = std::string("cannot write the movie box: ") + std::strerror(errno);
    if (::ftruncate(fd_, off_t(end)) != 0) return why + " (and cannot take it back)";
    return why;
  }
  if (!writeAt(movie_.movieOffset(), cover.data(), cover.size())) {
    const std::string why = std::string("cannot cover the fragments: ") + std::strerror(errno);
    if (::ftruncate(fd_, off_t(end)) != 0) return why + " (and cannot take the movie box back)";
    return why;
  }
  return {};
}

std::string finishFragmentedInPlace(const std::filesystem::path& file, const std::vector<int>& leftOut) {
  std::vector<size_t> positions;
  for (int track : leftOut) {
    if (track < 0) return "no such track";
    positions.push_back(size_t(track));
  }
  return FragmentedMp4File(file.string()).finish(positions);
}

}  // namespace vireo
