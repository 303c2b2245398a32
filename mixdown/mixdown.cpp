#include "mixdown/mixdown.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/serial_queue.h"
#include "mixdown/audio_mix_output.h"
#include "mixdown/completion_group.h"
#include "mixdown/pump_samples.h"
#include "mixdown/soft_limit.h"

namespace vireo::Mixdown {
namespace {

void removeQuietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

MixError fail(std::string text) { return MixError{std::move(text)}; }

int64_t millisecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// Starts the reader, then the writer; the failure when either does not start.
std::optional<MixError> startReadingAndWriting(MixReader& reader, MixWriter& writer,
                                               const std::filesystem::path& temp) {
  if (!reader.startReading()) {
    std::string why = reader.errorText();
    return fail("reader: " + (why.empty() ? std::string("did not start") : why));
  }
  if (!writer.startWriting()) {
    reader.cancelReading();
    removeQuietly(temp);
    std::string why = writer.errorText();
    return fail("writer: " + (why.empty() ? std::string("did not start") : why));
  }
  return std::nullopt;
}

// Every failure after the pumps ran: nothing of the output is kept.
MixError abandon(MixReader& reader, MixWriter& writer, const std::filesystem::path& temp, std::string why) {
  reader.cancelReading();
  if (writer.status() == MixWriter::Status::writing) writer.cancelWriting();
  removeQuietly(temp);
  return fail(std::move(why));
}

// After the pumps ended: the reader's or writer's failure, else the finished
// temporary file (nothing on success).
std::optional<MixError> finishPumped(MixReader& reader, MixWriter& writer, const std::filesystem::path& temp) {
  if (reader.status() == MixReader::Status::failed || writer.status() != MixWriter::Status::writing) {
    std::string why = reader.errorText();
    if (why.empty()) why = writer.errorText();
    if (why.empty()) why = "unknown";
    return abandon(reader, writer, temp, why);
  }
  writer.finishWriting();
  if (writer.status() != MixWriter::Status::completed) {
    removeQuietly(temp);
    std::string why = writer.errorText();
    return fail("finish: " + (why.empty() ? std::string("failed") : why));
  }
  return std::nullopt;
}

// Copies the first video track and every audio track with samples into the
// temporary file, their packets unchanged, each up to its last complete
// sample. The result is a plain MP4.
MixResult copyTracks(const std::filesystem::path& source) {
  const auto started = std::chrono::steady_clock::now();
  auto opened = openMixAsset(source);
  if (!opened.ok()) return fail(opened.error());
  MixAsset& asset = *opened.value();
  std::vector<TrackInfo> kept;
  std::vector<const char*> queueLabels;
  for (MixMediaType type : {MixMediaType::video, MixMediaType::audio}) {
    auto tracks = loadTrackInfos(asset, type);
    if (!tracks.ok()) return fail(tracks.error());
    for (const TrackInfo& track : tracks.value()) {
      if (!track.format || track.duration <= 0) continue;
      kept.push_back(track);
      queueLabels.push_back(type == MixMediaType::video ? "vireo.mix.video" : "vireo.mix.audio");
      if (type == MixMediaType::video) break;  // only the first, as a mix keeps it
    }
  }
  if (kept.empty()) return fail("no samples to keep");

  auto createdReader = createMixReader(asset);
  if (!createdReader.ok()) return fail(createdReader.error());
  MixReader& reader = *createdReader.value();
  std::vector<std::shared_ptr<MixReaderOutput>> outputs;
  for (const TrackInfo& track : kept) {
    auto output = reader.addTrackOutput(track);
    if (!output) return fail("reader can't take the tracks");
    outputs.push_back(std::move(output));
  }

  const std::filesystem::path temp = mixTempURL(source);
  removeQuietly(temp);  // a leftover of an earlier run in this process
  // The queues outlive the writer (declared first, destroyed last).
  std::vector<std::unique_ptr<SerialQueue>> queues;
  for (const char* label : queueLabels) queues.push_back(std::make_unique<SerialQueue>(label));

  auto createdWriter = createMixWriter(temp);
  if (!createdWriter.ok()) return fail(createdWriter.error());
  MixWriter& writer = *createdWriter.value();
  std::vector<std::shared_ptr<MixWriterInput>> inputs;
  for (const TrackInfo& track : kept) {
    auto input = writer.addPassthroughInput(track);
    if (!input) return fail("writer can't take the tracks");
    inputs.push_back(std::move(input));
  }
  if (auto error = startReadingAndWriting(reader, writer, temp)) return *error;

  auto group = std::make_shared<CompletionGroup>();
  for (size_t i = 0; i < kept.size(); ++i) pumpSamples(outputs[i], inputs[i], group, *queues[i], nullptr, nullptr);
  group->wait();
  if (auto error = finishPumped(reader, writer, temp)) return *error;

  Output output;
  output.temp = temp;
  output.ms = millisecondsSince(started);
  output.truncated = asset.cutShort();
  return output;
}

}  // namespace

MixMediaResult<std::vector<TrackInfo>> loadTrackInfos(MixAsset& asset, MixMediaType type) {
  return asset.loadTracks(type);
}

int countAudioTracks(const std::filesystem::path& source) {
  auto asset = openMixAsset(source);
  if (!asset.ok()) return 0;
  auto tracks = loadTrackInfos(*asset.value(), MixMediaType::audio);
  return tracks.ok() ? int(tracks.value().size()) : 0;
}

std::variant<FileStatus, MixError> readFileStatus(const std::filesystem::path& source) {
  auto opened = openMixAsset(source);
  if (!opened.ok()) return fail(opened.error());
  auto tracks = loadTrackInfos(*opened.value(), MixMediaType::audio);
  if (!tracks.ok()) return fail(tracks.error());
  FileStatus status;
  status.audioTracks = int(tracks.value().size());
  status.fragmented = opened.value()->fragmented();
  status.cutShort = opened.value()->cutShort();
  return status;
}

MixResult finishWithoutMix(const std::filesystem::path& source) {
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  {
    auto opened = openMixAsset(source);
    if (!opened.ok()) return fail(opened.error());
    cut = opened.value()->cutShort();
  }  // the file is closed before it is changed
  // A file cut inside a fragment is not whole to its end: only a copy can
  // leave out what the cut broke. A copy is also the way out for a file the
  // finish in place does not take.
  if (!cut && finishFragmentedInPlace(source, {}).empty()) {
    Output output;
    output.ms = millisecondsSince(started);
    return output;
  }
  MixResult copied = copyTracks(source);
  if (auto* output = std::get_if<Output>(&copied)) {
    if (auto error = replaceWithMix(source, *output)) return *error;
    output->temp.clear();
    output->ms = millisecondsSince(started);
  }
  return copied;
}

std::filesystem::path mixTempURL(const std::filesystem::path& source) {
  // Appended piece by piece: g++ 12 takes `"." + std::string&&` for an
  // overlapping copy (-Wrestrict) once inlined.
  std::string name = std::string(".").append(source.stem().string()).append(".mix-")
                         .append(std::to_string(::getpid())).append(".mp4");
  return source.parent_path() / name;
}

MixResult mixAudioTracks(const std::filesystem::path& source, std::shared_ptr<Progress> progress) {
  const auto started = std::chrono::steady_clock::now();

  auto opened = openMixAsset(source);
  if (!opened.ok()) return fail(opened.error());
  MixAsset& asset = *opened.value();

  auto videos = loadTrackInfos(asset, MixMediaType::video);
  if (!videos.ok()) return fail(videos.error());
  if (videos.value().empty() || !videos.value().front().format) return fail("no video track");
  const TrackInfo video = videos.value().front();

  auto audios = loadTrackInfos(asset, MixMediaType::audio);
  if (!audios.ok()) return fail(audios.error());
  // A mix made while recording holds its sources already: summed with
  // them it would count them twice. It is left out while any other track
  // has samples.
  std::vector<TrackInfo> inputs;
  bool leftOutMix = false;
  for (const TrackInfo& track : audios.value()) {
    if (track.duration <= 0) continue;
    if (track.markedAsMix) {
      leftOutMix = true;
    } else {
      inputs.push_back(track);
    }
  }
  if (inputs.empty()) {
    leftOutMix = false;
    for (const TrackInfo& track : audios.value())
      if (track.duration > 0) inputs.push_back(track);
  }
  if (inputs.empty()) return fail("no audio samples to mix");

  auto createdReader = createMixReader(asset);
  if (!createdReader.ok()) return fail(createdReader.error());
  MixReader& reader = *createdReader.value();
  std::shared_ptr<MixReaderOutput> videoOutput = reader.addTrackOutput(video);
  if (!videoOutput) return fail("reader can't take the tracks");
  std::vector<std::shared_ptr<MixReaderOutput>> trackOutputs;
  for (const TrackInfo& track : inputs) {
    auto output = reader.addDecodedAudioOutput(track, kMixFormat);
    if (!output) return fail("reader can't take the tracks");
    trackOutputs.push_back(std::move(output));
  }
  // A recording's audio lies within its video, so a jump in an audio track
  // longer than the video (with a minute to spare for other files) is damage.
  const int64_t maxGapFrames = int64_t((std::max(video.duration, 0.0) + 60) * kMixFormat.sampleRate);
  auto audioOutput = std::make_shared<AudioMixOutput>(std::move(trackOutputs), kMixFormat, 4096, maxGapFrames);

  const std::filesystem::path temp = mixTempURL(source);
  removeQuietly(temp);  // a leftover of an earlier mix in this process

  // The queues outlive the writer (declared first, destroyed last), so the
  // writer never wakes a pump on a queue that is gone.
  SerialQueue videoQueue("vireo.mix.video");
  SerialQueue audioQueue("vireo.mix.audio");

  auto createdWriter = createMixWriter(temp);
  if (!createdWriter.ok()) return fail(createdWriter.error());
  MixWriter& writer = *createdWriter.value();
  std::shared_ptr<MixWriterInput> videoInput = writer.addPassthroughInput(video);
  if (!videoInput) return fail("writer can't take the tracks");
  std::shared_ptr<MixWriterInput> audioInput = writer.addAacInput(kMixAacSettings);
  if (!audioInput) return fail("writer can't take the tracks");

  if (auto error = startReadingAndWriting(reader, writer, temp)) return *error;

  auto group = std::make_shared<CompletionGroup>();
  // Read by this thread only after the group wait, which orders the accesses.
  int64_t limiterCount = 0;
  int64_t mixedFrames = 0;
  pumpSamples(videoOutput, videoInput, group, videoQueue, nullptr, progress);
  pumpSamples(
      audioOutput, audioInput, group, audioQueue,
      [&limiterCount, &mixedFrames](const MixSample& buffer) {
        mixedFrames += buffer.numSamples();
        return softLimit(buffer, limiterCount);
      },
      progress);
  group->wait();

  if (!audioOutput->error().empty()) return abandon(reader, writer, temp, audioOutput->error());

  // Tracks that promise a length but decode to nothing (a damaged file)
  // would leave a "mixed" file without any audio track in place of the source.
  if (mixedFrames == 0 && reader.status() != MixReader::Status::failed &&
      writer.status() == MixWriter::Status::writing) {
    return abandon(reader, writer, temp, "no audio samples to mix");
  }
  if (auto error = finishPumped(reader, writer, temp)) return *error;

  Output output;
  output.temp = temp;
  output.ms = millisecondsSince(started);
  output.limitedSamples = limiterCount;
  output.inputTracks = int64_t(inputs.size());
  output.from = leftOutMix ? MixFrom::sources : MixFrom::tracks;
  output.truncated = asset.cutShort();
  return output;
}

std::optional<Output> keepRecordedMix(const std::filesystem::path& source) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> sources;
  int64_t mixedSources = 0;  // those with samples, as mixAudioTracks counts its inputs
  {
    auto opened = openMixAsset(source);
    if (!opened.ok()) return std::nullopt;
    MixAsset& asset = *opened.value();
    // A file cut inside a fragment cannot be finished in place; its sources
    // are mixed up to their last complete samples instead.
    if (asset.cutShort()) return std::nullopt;
    auto videos = loadTrackInfos(asset, MixMediaType::video);
    if (!videos.ok() || videos.value().empty() || !videos.value().front().format) return std::nullopt;
    auto audios = loadTrackInfos(asset, MixMediaType::audio);
    if (!audios.ok()) return std::nullopt;
    const TrackInfo* mix = nullptr;
    double sourcesEnd = 0;
    for (const TrackInfo& track : audios.value()) {
      if (track.markedAsMix) {
        if (mix) return std::nullopt;  // which one would be the mix?
        mix = &track;
      } else {
        sources.push_back(track.trackIndex);
        sourcesEnd = std::max(sourcesEnd, track.duration);
        mixedSources += track.duration > 0;
      }
    }
    // Every track ends on a whole AAC frame (21 ms); a millisecond absorbs
    // the rounding of their lengths. A mix that failed while recording
    // stopped there and is shorter.
    if (!mix || sources.empty() || mix->duration <= 0 || mix->duration + 0.001 < sourcesEnd) return std::nullopt;
  }  // the file is closed before it is changed
  if (!finishFragmentedInPlace(source, sources).empty()) return std::nullopt;
  Output output;
  output.ms = millisecondsSince(started);
  output.inputTracks = mixedSources;
  output.from = MixFrom::recording;
  return output;
}

int64_t durationMs(const std::filesystem::path& file) {
  auto opened = openMixAsset(file);
  if (!opened.ok()) return 0;
  double seconds = 0;
  for (MixMediaType type : {MixMediaType::video, MixMediaType::audio}) {
    auto tracks = loadTrackInfos(*opened.value(), type);
    if (!tracks.ok()) continue;
    for (const TrackInfo& track : tracks.value()) seconds = std::max(seconds, track.duration);
  }
  return int64_t(std::llround(seconds * 1000));
}

std::optional<MixError> replaceWithMix(const std::filesystem::path& source, const Output& output) {
  if (std::rename(output.temp.c_str(), source.c_str()) != 0) {
    std::string why = std::strerror(errno);
    removeQuietly(output.temp);
    return MixError{"rename failed: " + why};
  }
  return std::nullopt;
}

MixResult mixInPlace(const std::filesystem::path& source) {
  if (std::optional<Output> kept = keepRecordedMix(source)) return *kept;
  MixResult result = mixAudioTracks(source);
  if (const auto* output = std::get_if<Output>(&result)) {
    if (auto error = replaceWithMix(source, *output)) return *error;
  }
  return result;
}

}  // namespace vireo::Mixdown
