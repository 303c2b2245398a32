// Which PulseAudio sources a capture stream's configuration asks for, and
// with what options: shared by every screen backend, which all record audio
// through PulseAudio.
#pragma once

#include <vector>

#include "platform/pulse/pulse_audio_source.h"
#include "platform/screen_capture_service.h"

namespace vireo {

struct RequestedAudio {
  StreamOutputType type;
  PulseAudioSource::Options options;
};

// System audio first, then the microphone; only those switched on.
std::vector<RequestedAudio> requestedAudioSources(const StreamConfiguration& config);

}  // namespace vireo
