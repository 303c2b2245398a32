#include "app/mixdown_mode.h"

#include <variant>

#include "common/paths.h"
#include "mixdown/mixdown.h"
#include "session/event_stream.h"

namespace vireo {
namespace {

const char* mixFromText(Mixdown::MixFrom from) {
  switch (from) {
    case Mixdown::MixFrom::recording: return "recording";
    case Mixdown::MixFrom::sources: return "sources";
    case Mixdown::MixFrom::tracks: break;
  }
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

  const int tracks = Mixdown::countAudioTracks(file);
  if (tracks < 2) {
    emitEvent(JsonObject{
        {"ok", true}, {"out", out}, {"mixed", false}, {"audioTracks", tracks}, {"mixMs", 0}});
    return 0;
  }

  Mixdown::MixResult result = Mixdown::mixInPlace(file);
  if (const auto* error = std::get_if<Mixdown::MixError>(&result)) {
    emitError("mix failed: " + error->description, "mix-failed");
    return 3;
  }
  const Mixdown::Output& output = std::get<Mixdown::Output>(result);
  emitEvent(JsonObject{{"ok", true},
                       {"out", out},
                       {"mixed", true},
                       {"audioTracks", Mixdown::countAudioTracks(file)},
                       {"inputTracks", output.inputTracks},
                       {"mixMs", output.ms},
                       {"limitedSamples", output.limitedSamples},
                       {"mixFrom", mixFromText(output.from)},
                       {"durationMs", Mixdown::durationMs(file)},
                       {"truncated", output.truncated}});
  return 0;
}

}  // namespace vireo
