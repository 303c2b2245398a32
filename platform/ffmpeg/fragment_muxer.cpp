#include "platform/ffmpeg/fragment_muxer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ffmpeg/big_endian.h"

namespace vireo {

namespace {

// A fragment closes at the first key frame at least this long after the
// previous one, and at any frame once it is this long: a still screen sends
// few frames and fewer key frames, and its fragments must still reach the
// file within about a second (microseconds).
constexpr const char* kFragmentMicros = "1000000";

// The initial movie box as bytes: big-endian 32-bit box sizes, no 64-bit ones.
uint32_t readBoxSize(const std::vector<uint8_t>& b, size_t at) { return readBe32(b.data() + at); }
void writeBoxSize(std::vector<uint8_t>& b, size_t at, uint32_t size) { writeBe32(b.data() + at, size); }
bool boxIs(const std::vector<uint8_t>& b, size_t at, const char* type) {
  return std::memcmp(b.data() + at + 4, type, 4) == 0;
}
// The first child box of `type` in [begin, end), or npos.
size_t findBox(const std::vector<uint8_t>& b, size_t begin, size_t end, const char* type) {
  for (size_t at = begin; at + 8 <= end;) {
    uint32_t size = readBoxSize(b, at);
    if (size < 8 || at + size > end) return std::string::npos;
    if (boxIs(b, at, type)) return at;
    at += size;
  }
  return std::string::npos;
}

// Adds to each audio track of the movie box in `header` (ftyp and moov, as
// written for fragments) an edit list whose one edit starts presentation at
// media time `lead[i]` of the i-th audio track and lasts as long as the
// media (duration 0: unknown when the fragments follow). False when the
// boxes are not laid out as expected.
bool addAudioEditLists(std::vector<uint8_t>& header, const std::vector<int64_t>& leads) {
  size_t moov = findBox(header, 0, header.size(), "moov");
  if (moov == std::string::npos) return false;
  size_t audioIndex = 0;
  for (size_t at = moov + 8; at + 8 <= moov + readBoxSize(header, moov);) {
    uint32_t size = readBoxSize(header, at);
    if (size < 8) return false;
    if (!boxIs(header, at, "trak")) {
      at += size;
      continue;
    }
    size_t end = at + size;
    size_t mdia = findBox(header, at + 8, end, "mdia");
    size_t hdlr = mdia == std::string::npos ? mdia : findBox(header, mdia + 8, mdia + readBoxSize(header, mdia), "hdlr");
    size_t tkhd = findBox(header, at + 8, end, "tkhd");
    if (hdlr == std::string::npos || tkhd == std::string::npos || findBox(header, at + 8, end, "edts") != std::string::npos)
      return false;
    // hdlr: size, type, version and flags, pre_defined, handler_type.
    if (std::memcmp(header.data() + hdlr + 16, "soun", 4) != 0 || audioIndex >= leads.size()) {
      at += size;
      continue;
    }
    const int64_t lead = leads[audioIndex++];
    if (lead < 0 || lead > INT32_MAX) return false;
    std::vector<uint8_t> edts(36, 0);
    writeBoxSize(edts, 0, 36);
    std::memcpy(edts.data() + 4, "edts", 4);
    writeBoxSize(edts, 8, 28);
    std::memcpy(edts.data() + 12, "elst", 4);
    writeBoxSize(edts, 20, 1);                               // entry count (after version 0, flags 0)
    writeBoxSize(edts, 24, 0);                               // segment duration: the whole media
    writeBoxSize(edts, 28, static_cast<uint32_t>(lead));     // media time
    writeBoxSize(edts, 32, 0x00010000);                      // rate 1.0
    // An edit list follows the track header.
    header.insert(header.begin() + static_cast<std::ptrdiff_t>(tkhd + readBoxSize(header, tkhd)), edts.begin(),
                  edts.end());
    writeBoxSize(header, at, size + 36);
    writeBoxSize(header, moov, readBoxSize(header, moov) + 36);
    at += size + 36;
  }
  return audioIndex == leads.size();
}

}  // namespace

FragmentMuxer::FragmentMuxer(std::string path, ff::OutputPtr output)
    : path_(std::move(path)), output_(std::move(output)) {}

bool FragmentMuxer::needsGlobalHeader() const { return output_->oformat->flags & AVFMT_GLOBALHEADER; }

AVStream* FragmentMuxer::addStream() { return avformat_new_stream(output_.get(), nullptr); }

int FragmentMuxer::writeHeader(const std::vector<int64_t>& leads) {
  AVDictionary* raw = nullptr;
  // An empty moov and self-contained fragments: everything up to the last
  // complete fragment survives a crash.
  av_dict_set(&raw, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&raw, "min_frag_duration", kFragmentMicros, 0);
  av_dict_set(&raw, "frag_duration", kFragmentMicros, 0);
  // The muxer writes no edit lists into a movie box that precedes every
  // packet, though the audio priming is known now: the header goes to
  // memory, gets them added, and then goes to the file.
  AVIOContext* file = output_->pb;
  AVIOContext* memory = nullptr;
  int rc = avio_open_dyn_buf(&memory);
  if (rc < 0) {
    av_dict_free(&raw);
    return rc;
  }
  output_->pb = memory;
  rc = avformat_write_header(output_.get(), &raw);
  av_dict_free(&raw);
  uint8_t* bytes = nullptr;
  int size = avio_close_dyn_buf(memory, &bytes);
  output_->pb = file;
  std::vector<uint8_t> header(bytes, bytes + std::max(size, 0));
  av_free(bytes);
  if (rc < 0) return rc;
  if (!addAudioEditLists(header, leads)) return AVERROR_BUG;
  avio_write(file, header.data(), static_cast<int>(header.size()));
  avio_flush(file);
  if (file->error < 0) return file->error;
  file_ = std::make_unique<FragmentedMp4File>(path_);
  watch_ = std::make_unique<OutputFileWatch>(path_);
  return 0;
}

int FragmentMuxer::write(AVPacket* packet, AVRational timeBase, AVStream* stream) {
  av_packet_rescale_ts(packet, timeBase, stream->time_base);
  packet->stream_index = stream->index;
  // Fragments are buffered per track by the muxer, so packets need no
  // interleaving across tracks.
  int rc = av_write_frame(output_.get(), packet);
  av_packet_unref(packet);
  return rc < 0 ? rc : pushToFile();
}

int FragmentMuxer::closeFragment() {
  int rc = av_write_frame(output_.get(), nullptr);
  return rc < 0 ? rc : pushToFile();
}

int FragmentMuxer::pushToFile() {
  // The muxer hands the file a fragment at a time, but the I/O layer keeps
  // up to its buffer's size: a small fragment (a quiet screen) would wait
  // there for minutes and die with the process. Pushed to the file at once.
  if (!output_->pb) return 0;
  avio_flush(output_->pb);
  if (output_->pb->error < 0) return output_->pb->error;
  const uint64_t written = uint64_t(avio_tell(output_->pb));
  if (file_) file_->follow(written);
  if (watch_ && written > watchedUpTo_) {
    watchedUpTo_ = written;
    return checkOutput();
  }
  return 0;
}

int FragmentMuxer::checkOutput() {
  if (gone_.empty() && watch_) gone_ = watch_->gone();
  return gone_.empty() ? 0 : AVERROR(ENOENT);
}

int FragmentMuxer::finish(const std::vector<size_t>& leftOut, std::string& notFinal) {
  int rc = av_write_trailer(output_.get());
  if (rc >= 0 && output_->pb->error < 0) rc = output_->pb->error;
  int closed = avio_closep(&output_->pb);
  if (rc < 0 || closed < 0) return rc < 0 ? rc : closed;
  // A file that cannot be finished in place stays fragmented, as complete
  // and readable as the muxer left it, and is reported as such.
  notFinal = file_ ? file_->finish(leftOut) : std::string();
  // Finished or not, a file that the path no longer names is no output.
  return checkOutput();
}

void FragmentMuxer::close() {
  if (output_ && output_->pb) avio_closep(&output_->pb);
}

}  // namespace vireo
