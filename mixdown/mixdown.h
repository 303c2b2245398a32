// The audio mixdown: turns a finished recording with several audio tracks
// into one with the same video packets and a single AAC track that is the sum
// of its non-empty audio tracks through the soft limiter. The mix writes a
// hidden temporary file beside the source; replaceWithMix renames it over the
// source. Callers count first, mix only with two or more tracks, then replace.
//
// A recording cut short (killed, or its disk full) holds its sources and the
// mix made while recording, which the file marks. That mix is never summed
// with its sources: it is kept when it runs to their end, otherwise the
// sources are mixed again without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mixdown/progress.h"
#include "platform/mix_media.h"

namespace vireo::Mixdown {

using TrackInfo = MixTrackInfo;

// What the mixed audio is read as and written as.
constexpr MixPcmFormat kMixFormat{48000, 2};
constexpr MixAacSettings kMixAacSettings{48000, 2, 192000, true};

// Where the one audio track of the result comes from.
enum class MixFrom {
  tracks,     // every non-empty audio track was mixed (the file marks no mix)
  sources,    // the marked mix's sources were mixed, the mix left out
  recording,  // the mix made while recording was kept, its sources left out
};

struct Output {
  std::filesystem::path temp;  // the finished temporary file; empty when kept in place
  int64_t ms = 0;              // wall-clock milliseconds the mix took
  int64_t limitedSamples = 0;  // values the limiter changed, each channel counted
  int64_t inputTracks = 0;     // audio tracks of positive duration that were mixed
  MixFrom from = MixFrom::tracks;
  // The source was cut short: the result holds each track up to its last
  // complete sample.
  bool truncated = false;
};

// Every failure of the mix. Platform failures (opening, loading the tracks,
// creating the reader or writer) carry the platform's text unchanged.
struct MixError {
  std::string description;
};

using MixResult = std::variant<Output, MixError>;

// Number of audio tracks of the file, empty ones included; 0 when the file
// cannot be opened or read.
int countAudioTracks(const std::filesystem::path& source);

// A file as it lies on disk, before anything changes it.
struct FileStatus {
  int audioTracks = 0;      // empty ones included
  bool fragmented = false;  // killed before its finish: no movie box lists its fragments
  bool cutShort = false;    // ends inside a box or a sample
  // A plain MP4 that lists every sample it holds, as a normal stop leaves it.
  bool isFinal() const { return !fragmented && !cutShort; }
};

// The file's status, or why it cannot be read at all: missing, empty, not
// an MP4, or without the movie box that describes its tracks (a recording
// cut before or inside it). Such a file has nothing to recover.
std::variant<FileStatus, MixError> readFileStatus(const std::filesystem::path& source);

// Makes a file that is not final (see FileStatus) a plain MP4 in place
// without mixing: its tracks as they are, each up to its last complete
// sample. A fragmented file whole to its end is finished in place as a
// normal stop does (nothing copied); one cut short, or that cannot be
// finished so, has its video and audio tracks copied, without decoding,
// into the temporary file, which then replaces it. The output has no
// temporary file and inputTracks 0; on failure the source is unchanged.
MixResult finishWithoutMix(const std::filesystem::path& source);

// Mixes `source` into its temporary file. Blocks until the mix has ended;
// `progress`, when given, is marked after every appended buffer. On failure
// the source is untouched and no temporary file is left.
MixResult mixAudioTracks(const std::filesystem::path& source,
                         std::shared_ptr<Progress> progress = nullptr);

// Renames output.temp over `source`. On failure removes the temporary file
// and returns "rename failed: " + the system's text; the source is unchanged.
std::optional<MixError> replaceWithMix(const std::filesystem::path& source, const Output& output);

// Keeps the mix made while recording: when `source` is a fragmented file
// (cut short by a crash, but whole to its last box) whose marked mix runs to
// the end of every source, makes it a plain MP4 in place that lists the video
// and that mix only, as a finished recording does. No sample is decoded or
// moved. Nothing when the file does not qualify; it is then unchanged.
std::optional<Output> keepRecordedMix(const std::filesystem::path& source);

// keepRecordedMix, or else mixAudioTracks and replaceWithMix: the output
// once it has replaced `source`, or the first failure (the source is then
// unchanged).
MixResult mixInPlace(const std::filesystem::path& source);

// The length of the file's longest track in milliseconds; 0 when unreadable.
int64_t durationMs(const std::filesystem::path& file);

// The temporary file of a mix of `source` in this process:
// <dir>/.<name without its last extension>.mix-<pid>.mp4
std::filesystem::path mixTempURL(const std::filesystem::path& source);

// The tracks of one media type in file order, or the platform's error.
MixMediaResult<std::vector<TrackInfo>> loadTrackInfos(MixAsset& asset, MixMediaType type);

}  // namespace vireo::Mixdown
