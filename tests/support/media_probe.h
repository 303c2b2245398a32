// Reads back media files with ffprobe for tests: stream parameters, video
// packets with their times and key flags, and decoded frame counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireo::test {

// `ffprobe -show_streams -show_format` as JSON; an object with "error" set
// when ffprobe failed.
nlohmann::json probeFile(const std::string& path);

// The streams of one type ("video" or "audio") in file order.
std::vector<nlohmann::json> probeStreams(const std::string& path, const std::string& type);

struct ProbedPacket {
  double pts = 0;       // seconds
  double duration = 0;  // seconds
  bool key = false;
};
// The packets of the first video stream ("v:0") or another selector, in file order.
std::vector<ProbedPacket> probePackets(const std::string& path, const std::string& selector = "v:0");

// Frames that decode without error from the first video stream; -1 when
// ffprobe fails.
int decodedVideoFrames(const std::string& path);

// The first channel of audio stream `index` (0 = first audio stream),
// decoded with ffmpeg to 32-bit float at the stream's own rate, sample 0 at
// presentation time 0; empty when decoding fails.
std::vector<float> decodeAudioChannel(const std::string& path, int index);

// One decoded video frame as 8-bit RGB, rows from the top.
struct DecodedFrame {
  double pts = 0;  // seconds
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width × height × 3

  // The pixel at (x, y) as 0xRRGGBB.
  uint32_t pixel(int x, int y) const;
};
// Every frame of the first video stream at its own time (no frames added
// or dropped); empty when decoding fails.
std::vector<DecodedFrame> decodeVideoFrames(const std::string& path);

}  // namespace vireo::test
