/*
 * Turns a stream configuration into at most two PulseAudio source requests, each pairing an output
 * type with its options; both take the configured sample rate and channel count, so system audio
 * and microphone are requested in one format.
 */
#include "platform/pulse/requested_audio.h"

namespace vireo {

std::vector<RequestedAudio> requestedAudioSources(const StreamConfiguration& config) {
  std::vector<RequestedAudio> wanted;
  if (config.capturesAudio) {
    PulseAudioSource::Options system;
    system.monitorOfDefaultSink = true;
    system.sampleRate = config.sampleRate;
    system.channels = config.channelCount;
    system.streamName = "vireo system audio";
    wanted.push_back({StreamOutputType::audio, std::move(system)});
  }
  if (config.capturesMicrophone) {
    PulseAudioSource::Options mic;
    // An absent id stays absent, which selects the default source.
    mic.sourceName = config.microphoneDeviceId;
    mic.sampleRate = config.sampleRate;
    mic.channels = config.channelCount;
    mic.streamName = "vireo microphone";
    wanted.push_back({StreamOutputType::microphone, std::move(mic)});
  }
  return wanted;
}

}  // namespace vireo
