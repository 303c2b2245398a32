// The audio tracks a recording can carry. The writer keeps one AAC track per
// requested member, system first.
#pragma once

#include <string_view>

namespace vireo {

enum class AudioTrack { system, mic };

inline std::string_view audioTrackName(AudioTrack track) {
  return track == AudioTrack::system ? "system" : "mic";
}

}  // namespace vireo
