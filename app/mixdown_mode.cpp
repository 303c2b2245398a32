/*
 * Mixes or finishes one MP4 in place and reports the result as a single JSON event. The file's
 * status is read first, and its track count picks the path: two or more tracks are mixed, while a
 * file with fewer is only finished, and only if it is not final yet. After either change the file
 * is read again, so the event describes what is on disk. Failures to read, mix or finish return
 * early with an error and code 3.
 */
#include "app/mixdown_mode.h"

#include <variant>

#include "common/paths.h"
#include "mixdown/mixdown.h"
#include "session/event_stream.h"

namespace vireo {
namespace {

// The file as the run left it, read back: what the result line reports.
struct Outcome {
  // These defaults are what readBack gives for a file it cannot read: no tracks and not final.
  int audioTracks = 0;
  bool isFinal = false;
};
Outcome readBack(const std::filesystem::path& file) {
  auto status = Mixdown::readFileStatus(file);
  const auto* found = std::get_if<Mixdown::FileStatus>(&status);
  // A failed read is not passed on as an error here; the caller's event keeps ok true and shows it
  // only as audioTracks 0 and final false.
  return found ? Outcome{found->audioTracks, found->isFinal()} : Outcome{};
}

const char* mixFromText(Mixdown::MixFrom from) {
  switch (from) {
    case Mixdown::MixFrom::recording: return "recording";
    case Mixdown::MixFrom::sources: return "sources";
    case Mixdown::MixFrom::tracks: break;
  }
  // The tracks case breaks out to this line, so a value outside the enumerators also gets a string
  // instead of running off the function's end.
  return "tracks";
}

}  // namespace

int runMixdown(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    emitError("usage: --mixdown <file.mp4>", "bad-args");
    return 64;
  }
  const std::filesystem::path file = fileLocation(args[1]);
  const std::string out = file.string();

  // A file that cannot be read is no file with "fewer than two tracks":
  // the host must hear that nothing was done and why.
  auto status = Mixdown::readFileStatus(file);
  if (const auto* error = std::get_if<Mixdown::MixError>(&status)) {
    emitError("mix failed: " + error->description, "mix-failed");
    return 3;
  }
  // This refers into status, so it keeps describing the file as it was before any finishing or
  // mixing.
  const Mixdown::FileStatus& found = std::get<Mixdown::FileStatus>(status);
  if (found.audioTracks < 2) {
    // Nothing to mix, but a crashed recording is still made final.
    bool truncated = false;
    if (!found.isFinal()) {
      Mixdown::MixResult finished = Mixdown::finishWithoutMix(file);
      if (const auto* error = std::get_if<Mixdown::MixError>(&finished)) {
        emitError("mix failed: could not finish the file: " + error->description, "mix-failed");
        return 3;
      }
      truncated = std::get<Mixdown::Output>(finished).truncated;
    }
    // A file that was already final has not been touched, so its first status still holds. One
    // that was just finished is read again, because found still says it is not final.
    const Outcome now = found.isFinal() ? Outcome{found.audioTracks, true} : readBack(file);
    emitEvent(JsonObject{{"ok", true},
                         {"out", out},
                         {"mixed", false},
                         {"audioTracks", now.audioTracks},
                         {"mixMs", 0},
                         {"final", now.isFinal},
                         {"truncated", truncated},
                         {"durationMs", Mixdown::durationMs(file)}});
    return 0;
  }

  Mixdown::MixResult result = Mixdown::mixInPlace(file);
  if (const auto* error = std::get_if<Mixdown::MixError>(&result)) {
    emitError("mix failed: " + error->description, "mix-failed");
    return 3;
  }
  const Mixdown::Output& output = std::get<Mixdown::Output>(result);
  // The mix changed the file in place, so found is out of date. In the event, inputTracks comes
  // from the mix's own output, while audioTracks counts what the file holds now.
  const Outcome now = readBack(file);
  emitEvent(JsonObject{{"ok", true},
                       {"out", out},
                       {"mixed", true},
                       {"audioTracks", now.audioTracks},
                       {"inputTracks", output.inputTracks},
                       {"mixMs", output.ms},
                       {"limitedSamples", output.limitedSamples},
                       {"mixFrom", mixFromText(output.from)},
                       {"durationMs", Mixdown::durationMs(file)},
                       {"truncated", output.truncated},
                       {"final", now.isFinal}});
  return 0;
}

}  // namespace vireo
