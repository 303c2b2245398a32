// How a file says which of its audio tracks is the mix of the others: the
// track's handler name, which MP4 readers show as the track's name (ffprobe's
// handler_name, MediaInfo's Title), and a track title beside it. Written on
// the mixed track while recording and on the track a mixdown writes; read
// back to tell the mix from its sources.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>

namespace vireo::ff {

inline constexpr const char* kMixedTrackHandlerName = "vireo mixed audio";
inline constexpr const char* kMixedTrackTitle = "Mixed audio";

inline void markAsMixedTrack(AVStream* stream) {
  av_dict_set(&stream->metadata, "handler_name", kMixedTrackHandlerName, 0);
  av_dict_set(&stream->metadata, "title", kMixedTrackTitle, 0);
}

inline bool isMarkedAsMixedTrack(const AVStream* stream) {
  const AVDictionaryEntry* handler = av_dict_get(stream->metadata, "handler_name", nullptr, 0);
  return handler && std::strcmp(handler->value, kMixedTrackHandlerName) == 0;
}

}  // namespace vireo::ff
