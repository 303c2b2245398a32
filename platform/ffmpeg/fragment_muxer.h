// The file side of a writer: the MP4 muxer writing self-contained fragments
// (everything up to the last complete one survives a crash), each pushed to
// the file at once and followed there, and the file finished in place as a
// plain MP4 when the muxer closes it. The encoders hand it their packets.
// Used on the writer's encoder thread once writing has started.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/ffmpeg/fragmented_mp4_file.h"
#include "platform/ffmpeg/output_file_watch.h"

namespace vireo {

class FragmentMuxer {
 public:
  FragmentMuxer(std::string path, ff::OutputPtr output);

  // Whether encoders must put their parameter sets in the stream header.
  bool needsGlobalHeader() const;
  // A new track, or nullptr.
  AVStream* addStream();

  // Writes the file header; the audio tracks' edit lists start presentation
  // at `audioLeads[i]` (the i-th audio track's encoder priming). From here
  // on the file is followed.
  int writeHeader(const std::vector<int64_t>& audioLeads);
  // Writes a packet of `stream`, in `timeBase`, and unrefs it.
  int write(AVPacket* packet, AVRational timeBase, AVStream* stream);
  // Writes what the muxer holds as a fragment of its own.
  int closeFragment();
  // Writes the trailer, closes the file and makes it a plain MP4 without the
  // tracks at the positions `leftOut`; `notFinal` gets why the file was left
  // fragmented (empty when it is final).
  int finish(const std::vector<size_t>& leftOut, std::string& notFinal);
  // Closes the file as it is (a cancel).
  void close();
  // Why the output is gone once the path no longer names the file (then
  // every call above fails with AVERROR(ENOENT)); empty until then.
  const std::string& goneReason() const { return gone_; }

 private:
  // Sends what the muxer wrote on to the file.
  int pushToFile();
  // AVERROR(ENOENT) once the path no longer names the file, else 0.
  int checkOutput();

  std::string path_;
  ff::OutputPtr output_;
  // The file as the muxer writes it, followed to be finished in place.
  std::unique_ptr<FragmentedMp4File> file_;
  // Whether the path still names it, looked at as each fragment arrives.
  std::unique_ptr<OutputFileWatch> watch_;
  uint64_t watchedUpTo_ = 0;
  std::string gone_;
};

}  // namespace vireo
