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
  double dts = 0;  // seconds
  int64_t size = 0;  // bytes
  int64_t pos = -1;  // where its bytes start in the file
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

// The first channel of audio stream `index` decoded with ffmpeg as a player
// takes it: whatever the file says to present, in order, with no time
// stamps applied (a priming sample the file fails to skip shows up first).
std::vector<float> decodeAudioAsPlayed(const std::string& path, int index);

// Goertzel power of `freq` (48 kHz samples) over the last second but a tenth
// of the samples. Not the start: a monitor source gives only what its sink
// renders after the stream connects, and a null sink that was rendering 2 s
// ahead for a high-latency client has nothing new for up to 2 s.
double tonePower(const std::vector<float>& samples, double freq);

// The types of the boxes at the top level of an MP4 file, in file order
// ("ftyp", "moov", "mdat", ...); empty when the file cannot be read.
std::vector<std::string> topLevelBoxes(const std::string& path);

// One box of an MP4 file and where it lies.
struct Mp4Box {
  std::string type;
  uint64_t offset = 0;  // where its header starts in the file
  uint64_t size = 0;    // header and body, as the box claims
  uint64_t header = 8;
};
// The boxes at the top level of an MP4 file in file order or, with
// `parent`, those inside its first top-level box of that type ("moov"). A box
// that runs past the end of the file (or of its parent) is the last listed.
std::vector<Mp4Box> mp4Boxes(const std::string& path, const std::string& parent = "");

// MediaInfo's view of a file (`mediainfo --Output=JSON`): the "track"
// array of its "media" object; an object with "error" when it failed.
nlohmann::json mediaInfoTracks(const std::string& path);

// GStreamer's discoverer (its own MP4 demuxer): the file's duration in
// seconds and its streams by type; `error` set when it failed.
struct Discovered {
  double duration = -1;
  int video = 0;
  int audio = 0;
  std::string error;
};
Discovered discoverWithGstreamer(const std::string& path);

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

// Whether each channel of 0xRRGGBB `got` is within `tolerance` of `want`
// (the default allows for the YUV 4:2:0 round trip of an encoded picture).
bool near(uint32_t got, uint32_t want, int tolerance = 24);
// 0xRRGGBB as six hex digits, for failure messages.
std::string hex(uint32_t rgb);

}  // namespace vireo::test
