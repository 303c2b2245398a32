// Small MP4 files for the mixdown tests, made with the ffmpeg command line:
// a 160x120 test picture and sine tones of a chosen amplitude, each tone its
// own AAC track.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ffmpeg/big_endian.h"
#include "tests/support/media_probe.h"
#include "tests/support/process.h"

namespace vireo::test {

struct Tone {
  double amplitude = 0.2;
  double frequency = 440;
  double seconds = 1;
  int channels = 1;
  int sampleRate = 48000;
  bool empty = false;  // a track without a single sample
  // Marked as the mix of the other audio tracks, as a recording marks the
  // mix it makes while recording.
  bool markedAsMix = false;
};

// The handler name that marks a recording's mixed track, as MP4 readers show it.
inline constexpr const char* kMixedTrackMark = "vireo mixed audio";

struct Fixture {
  bool video = true;
  double videoSeconds = 1;
  std::vector<Tone> tones;
  // Fragments with an empty moov, as the recorder writes; needed to keep an
  // empty track in the file.
  bool fragmented = false;
  // The video track carries a 90-degree display matrix (the ffmpeg command
  // line of this system cannot set one, so the track header is patched).
  bool rotated = false;
  // When set, the file is cut to its first `cutTo` bytes, as a damaged copy.
  size_t cutTo = 0;
};

inline std::string formatNumber(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a 90-degree rotation into the matrix of the file's first track
// header (version 0: the matrix starts 48 bytes into the box).
inline void rotateFirstTrack(const std::string& path) {
  std::string bytes = readFile(path);
  size_t at = bytes.find("tkhd");
  ASSERT_NE(at, std::string::npos);
  size_t box = at - 4;
  ASSERT_EQ(bytes[box + 8], 0) << "tkhd version";
  const int32_t matrix[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; ++i)
    writeBe32(reinterpret_cast<uint8_t*>(bytes.data()) + box + 48 + 4 * i, uint32_t(matrix[i]));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes `path`; fails the calling test when ffmpeg fails.
inline void makeFixture(const std::string& path, const Fixture& f) {
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
  if (f.video) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=" + formatNumber(f.videoSeconds)});
  }
  for (const Tone& t : f.tones) {
    std::string expr = formatNumber(t.amplitude) + "*sin(2*PI*" + formatNumber(t.frequency) + "*t)";
    std::string exprs = expr;
    for (int c = 1; c < t.channels; ++c) exprs += "|" + expr;
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "aevalsrc=" + exprs + ":s=" + std::to_string(t.sampleRate) +
                                 ":d=" + formatNumber(t.seconds)});
  }
  int input = 0;
  if (f.video) args.insert(args.end(), {"-map", std::to_string(input++) + ":v"});
  for (size_t i = 0; i < f.tones.size(); ++i)
    args.insert(args.end(), {"-map", std::to_string(input++) + ":a"});
  for (size_t i = 0; i < f.tones.size(); ++i) {
    if (f.tones[i].empty) args.insert(args.end(), {"-frames:a:" + std::to_string(i), "0"});
    if (f.tones[i].markedAsMix)
      args.insert(args.end(), {"-metadata:s:a:" + std::to_string(i), std::string("handler_name=") + kMixedTrackMark});
  }
  if (f.video) args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "5"});
  if (!f.tones.empty()) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  if (f.fragmented) args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov"});
  args.push_back(path);
  ProcessResult r = runProcess(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  if (f.rotated) rotateFirstTrack(path);
  if (f.cutTo > 0) std::filesystem::resize_file(path, f.cutTo);
}

// One line per stream: "codec_name|codec_type", and "|sample_rate|channels"
// for audio.
inline std::vector<std::string> streamSummary(const std::string& path) {
  std::vector<std::string> lines;
  for (const auto& stream : probeFile(path).value("streams", nlohmann::json::array())) {
    std::string line = stream.value("codec_name", "") + "|" + stream.value("codec_type", "");
    if (stream.contains("sample_rate")) {
      // Appended piece by piece: g++ 12 takes `"|" + std::string&&` for an
      // overlapping copy (-Wrestrict) once inlined.
      line.append("|").append(stream.value("sample_rate", "")).append("|")
          .append(std::to_string(stream.value("channels", 0)));
    }
    lines.push_back(line);
  }
  return lines;
}

// Per-packet checksums, times and sizes of the first video stream. The
// duration column is left out: MP4 stores a sample's duration as the step to
// the next time stamp, so a source whose stored durations disagree with its
// steps reads back with the steps.
inline std::string videoPacketSums(const std::string& path) {
  ProcessResult r = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-c",
                                "copy", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Drop the comment header, which names the input.
  std::istringstream s(r.out);
  std::string kept;
  for (std::string line; std::getline(s, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash
    std::vector<std::string> fields;
    std::istringstream cols(line);
    for (std::string f; std::getline(cols, f, ',');) fields.push_back(f);
    if (fields.size() == 6) fields.erase(fields.begin() + 3);
    for (const auto& f : fields) kept += f + ",";
    kept += "\n";
  }
  return kept;
}

}  // namespace vireo::test
