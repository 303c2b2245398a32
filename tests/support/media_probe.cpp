/*
 * Runs ffprobe, ffmpeg, mediainfo and gst-discoverer-1.0 as child processes and turns their output
 * into JSON or plain structs; MP4 boxes are read straight from the file instead. The ffprobe calls
 * go through one runner that reports failure as an object with "error", and callers asking that
 * object for a list get an empty one. The decoders cut raw stdout bytes into samples or frames.
 * Small helpers then measure tones and compare colours in the decoded data. No state is kept
 * between calls.
 */
#include "tests/support/media_probe.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace vireo::test {

namespace {

// The process runner takes a full path; look the tool up on PATH.
std::string toolPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets the last entry end the loop: with "/a:/b" (size 5) start goes 0, 3, then 6, which
  // stops it.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Nothing was found, so the later execv fails and the caller sees exit code 127 instead of an
  // error here.
  return "/usr/bin/" + name;
}

nlohmann::json runProbe(std::vector<std::string> argv) {
  argv[0] = toolPath(argv[0]);
  ProcessResult r = runProcess(argv);
  if (r.exitCode != 0) return nlohmann::json{{"error", r.err.empty() ? "ffprobe failed" : r.err}};
  // The false turns parse exceptions off; bad JSON comes back as a discarded value, tested next.
  nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json{{"error", "unreadable ffprobe output"}};
  return parsed;
}

// Accepts a JSON number or a numeric string such as "0.040000". Callers pass null for a missing
// field, which ends up as 0.
double number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::strtod(value.get<std::string>().c_str(), nullptr);
  return 0;
}

}  // namespace

nlohmann::json probeFile(const std::string& path) {
  return runProbe({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path});
}

std::vector<nlohmann::json> probeStreams(const std::string& path, const std::string& type) {
  std::vector<nlohmann::json> out;
  nlohmann::json info = probeFile(path);
  // An "error" object has no "streams", so a failed probe and a file without matching streams both
  // give an empty list.
  for (const auto& s : info.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == type) out.push_back(s);
  }
  return out;
}

std::vector<ProbedPacket> probePackets(const std::string& path, const std::string& selector) {
  nlohmann::json info = runProbe({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                                  "packet=pts_time,dts_time,duration_time,size,pos,flags", "-of", "json", path});
  std::vector<ProbedPacket> out;
  for (const auto& p : info.value("packets", nlohmann::json::array())) {
    ProbedPacket packet;
    packet.pts = number(p.value("pts_time", nlohmann::json()));
    packet.duration = number(p.value("duration_time", nlohmann::json()));
    packet.key = p.value("flags", "").find('K') != std::string::npos;
    packet.dts = number(p.value("dts_time", nlohmann::json()));
    packet.size = static_cast<int64_t>(number(p.value("size", nlohmann::json())));
    // The fallback is the string "-1", which number() parses to -1, the struct's mark for an
    // unknown position; a null would give 0, a real offset.
    packet.pos = static_cast<int64_t>(number(p.value("pos", nlohmann::json("-1"))));
    out.push_back(packet);
  }
  return out;
}

int decodedVideoFrames(const std::string& path) {
  nlohmann::json info = runProbe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                  "-show_entries", "stream=nb_read_frames", "-of", "json", path});
  // Checked explicitly so that a failed probe gives -1 and is not mistaken for a stream with 0
  // decoded frames.
  if (info.contains("error")) return -1;
  auto streams = info.value("streams", nlohmann::json::array());
  if (streams.empty()) return -1;
  return static_cast<int>(number(streams[0].value("nb_read_frames", nlohmann::json())));
}

std::vector<float> decodeAudioChannel(const std::string& path, int index) {
  // Placed by the stream's own time stamps (a first packet before 0 holds
  // the encoder's priming), so sample n is presentation time n / rate.
  ProcessResult r = runProcess({toolPath("ffmpeg"), "-v", "error", "-copyts", "-i", path, "-map",
                                "0:a:" + std::to_string(index), "-af", "aresample=first_pts=0,pan=mono|c0=c0", "-f",
                                "f32le", "-"});
  std::vector<float> out;
  if (r.exitCode != 0) return out;
  // Integer division drops a trailing partial sample: 4002 bytes give 1000 floats. The bytes are
  // copied unconverted, so this relies on a little-endian host with 32-bit floats.
  out.resize(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> decodeAudioAsPlayed(const std::string& path, int index) {
  // Leaves out -copyts and aresample=first_pts=0, the options that pin sample 0 to time 0 in
  // decodeAudioChannel.
  ProcessResult r = runProcess({toolPath("ffmpeg"), "-v", "error", "-i", path, "-map",
                                "0:a:" + std::to_string(index), "-af", "pan=mono|c0=c0", "-f", "f32le", "-"});
  std::vector<float> out;
  if (r.exitCode != 0) return out;
  out.resize(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

namespace {

// The boxes in [at, end) of `in`; a box that is broken or runs past `end` is
// listed with the size it claims and ends the list.
std::vector<Mp4Box> boxesBetween(std::ifstream& in, uint64_t at, uint64_t end) {
  std::vector<Mp4Box> boxes;
  while (end - at >= 8) {
    unsigned char h[16];
    in.seekg(std::streamoff(at));
    if (!in.read(reinterpret_cast<char*>(h), 8)) break;
    Mp4Box box;
    box.offset = at;
    box.type.assign(reinterpret_cast<const char*>(h + 4), 4);
    // Sizes are big-endian: bytes 00 00 01 08 give 256 + 8 = 264.
    box.size = uint64_t{h[0]} << 24 | uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
    // A size of 1 means the real size is the 64-bit number after the type, which makes the header
    // 16 bytes long.
    if (box.size == 1) {
      if (!in.read(reinterpret_cast<char*>(h + 8), 8)) break;
      box.size = 0;
      for (int i = 8; i < 16; ++i) box.size = box.size << 8 | h[i];
      box.header = 16;
    } else if (box.size == 0) {
      // A size of 0 means the box reaches to the end of the enclosing range, so the loop stops
      // after it.
      box.size = end - at;
    }
    boxes.push_back(box);
    // Must come before the step. A 64-bit size of 0 would read the same box forever, and a size
    // past `end` would make the unsigned end - at wrap to a huge value.
    if (box.size < box.header || box.size > end - at) break;
    at += box.size;
  }
  return boxes;
}

}  // namespace

std::vector<Mp4Box> mp4Boxes(const std::string& path, const std::string& parent) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const uint64_t end = uint64_t(in.tellg());
  std::vector<Mp4Box> top = boxesBetween(in, 0, end);
  if (parent.empty()) return top;
  for (const Mp4Box& box : top) {
    // Children start after the parent's header, 8 or 16 bytes. The range is clipped to the file's
    // end, so a truncated parent still lists the children that are there.
    if (box.type == parent) return boxesBetween(in, box.offset + box.header, std::min(end, box.offset + box.size));
  }
  return {};
}

std::vector<std::string> topLevelBoxes(const std::string& path) {
  std::vector<std::string> types;
  uint64_t end = 0;
  {
    // Opening at the end makes tellg() the file size, which the check below needs because mp4Boxes
    // returns only the boxes.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return types;
    end = uint64_t(in.tellg());
  }
  for (const Mp4Box& box : mp4Boxes(path)) {
    types.push_back(box.type);
    // The same test ends the list in boxesBetween, so the marker can only follow the last type. In
    // a 100-byte file, an "mdat" at offset 40 claiming 80 bytes has 60 left and gives "mdat",
    // "(broken)".
    if (box.size < box.header || box.size > end - box.offset) types.emplace_back("(broken)");
  }
  return types;
}

nlohmann::json mediaInfoTracks(const std::string& path) {
  ProcessResult r = runProcess({toolPath("mediainfo"), "--Output=JSON", path});
  if (r.exitCode != 0) return nlohmann::json{{"error", "mediainfo failed: " + r.err}};
  nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
  // The order matters: contains() has to pass before the non-const [] is used, since that would
  // insert a missing key, and value() below throws on anything but an object.
  if (parsed.is_discarded() || !parsed.contains("media") || !parsed["media"].is_object())
    return nlohmann::json{{"error", "unreadable mediainfo output: " + r.out}};
  return parsed["media"].value("track", nlohmann::json::array());
}

Discovered discoverWithGstreamer(const std::string& path) {
  Discovered d;
  ProcessResult r = runProcess({toolPath("gst-discoverer-1.0"), path});
  if (r.exitCode != 0) {
    d.error = "gst-discoverer-1.0 failed: " + r.out + r.err;
    return d;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    // Indentation is removed because the patterns below match only at the start of the line.
    line = line.substr(text);
    int h = 0, m = 0;
    double s = 0;
    // All three fields must parse, or the duration is left alone: "Duration: 0:01:02.5" gives 60 +
    // 2.5 = 62.5.
    if (std::sscanf(line.c_str(), "Duration: %d:%d:%lf", &h, &m, &s) == 3) d.duration = h * 3600 + m * 60 + s;
    if (line.rfind("video #", 0) == 0) ++d.video;
    if (line.rfind("audio #", 0) == 0) ++d.audio;
    if (line.rfind("Missing plugins", 0) == 0) d.error = "missing plugins: " + r.out;
  }
  // A duration still at -1 means no line matched. An earlier missing-plugins message is kept
  // because it says more.
  if (d.duration < 0 && d.error.empty()) d.error = "no duration in: " + r.out;
  return d;
}

uint32_t DecodedFrame::pixel(int x, int y) const {
  // Rows are packed without padding, three bytes per pixel: at width 160, (2, 1) starts at (160 +
  // 2) * 3 = 486. There is no range check, so x and y must lie inside the frame.
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

std::vector<DecodedFrame> decodeVideoFrames(const std::string& path) {
  std::vector<DecodedFrame> out;
  auto streams = probeStreams(path, "video");
  if (streams.empty()) return out;
  const int width = streams[0].value("width", 0);
  const int height = streams[0].value("height", 0);
  nlohmann::json times = runProbe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "frame=pts_time", "-of", "json", path});
  // Passthrough keeps ffmpeg from adding or dropping frames to hold a constant rate, so output
  // frame i can be paired by index with time i from ffprobe.
  ProcessResult r = runProcess({toolPath("ffmpeg"), "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                                "passthrough", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  // A zero frame size must leave here, as the loop condition below would then hold forever.
  if (r.exitCode != 0 || frameBytes == 0) return out;
  auto frames = times.value("frames", nlohmann::json::array());
  // Only whole frames are taken; at 160x120 each is 57600 bytes. A frame beyond the list of times
  // gets pts 0.
  for (size_t i = 0; (i + 1) * frameBytes <= r.out.size(); ++i) {
    DecodedFrame frame;
    frame.pts = i < frames.size() ? number(frames[i].value("pts_time", nlohmann::json())) : 0;
    frame.width = width;
    frame.height = height;
    frame.rgb.assign(r.out.begin() + i * frameBytes, r.out.begin() + (i + 1) * frameBytes);
    out.push_back(std::move(frame));
  }
  return out;
}

double tonePower(const std::vector<float>& samples, double freq) {
  const double w = 2 * M_PI * freq / 48000;
  double s1 = 0, s2 = 0;
  // 52800 is one second plus a tenth at 48 kHz. With 96000 samples the window runs from 43200 to
  // 91200, leaving out the last 4800; shorter input starts at 0.
  const size_t from = samples.size() > 52800 ? samples.size() - 52800 : 0;
  for (size_t i = from; i < from + 48000 && i < samples.size(); ++i) {
    const double s = samples[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The power is not divided by the window length, so compare only results from equally long
  // windows. A sine of amplitude 0.2 at `freq` gives about (0.2 * 48000 / 2)² = 2.3e7 over a full
  // window.
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

bool near(uint32_t got, uint32_t want, int tolerance) {
  for (int shift : {16, 8, 0}) {
    // Channels become int before subtracting, since an unsigned difference would wrap. The
    // tolerance is inclusive: 0x10 against 0x28 differs by 24 and passes at 24.
    const int a = int((got >> shift) & 0xff), b = int((want >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

std::string hex(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb);
  return text;
}

}  // namespace vireo::test
