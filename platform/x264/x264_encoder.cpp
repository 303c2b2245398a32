#include "platform/x264/x264_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <x264.h>
}

namespace vireo {

namespace {

// x264's own parameters by name, applied over the preset.
bool applyParams(x264_param_t& p, const std::vector<std::pair<const char*, const char*>>& params) {
  for (const auto& [name, value] : params) {
    if (x264_param_parse(&p, name, value) != 0) return false;
  }
  return true;
}

// VIREO_X264_PARAMS="name=value:name=value" sets x264's own parameters over
// a live recording's, and "hints=0" stops the per-block hints: for comparing
// settings on real recordings (bench/), not for everyday use. False when a
// parameter is refused, so that a typo does not pass unnoticed.
bool applyDeveloperParams(x264_param_t& p, bool& hints) {
  const char* text = std::getenv("VIREO_X264_PARAMS");
  if (!text) return true;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find(':');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string name(item.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? "1" : item.substr(eq + 1));
    if (name == "hints") {
      hints = value != "0";
    } else if (x264_param_parse(&p, name.c_str(), value.c_str()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<X264Encoder> X264Encoder::open(const VideoTrackSettings& s, const Options& o) {
  if (s.width <= 0 || s.height <= 0 || s.timeScale <= 0) return nullptr;
  x264_param_t p;
  // A live recording must keep up with the screen on a small machine
  // (2880x1800 at 60 fps on two cores); "superfast" still keeps CABAC.
  // Offline writing can afford the better quality per bit.
  if (x264_param_default_preset(&p, s.realtime ? "superfast" : "veryfast", nullptr) < 0) return nullptr;
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_I420;
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_fps_num = uint32_t(std::max(1, s.fps));
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = uint32_t(s.timeScale);
  p.vui.i_sar_width = 1;
  p.vui.i_sar_height = 1;
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  // The converter averages each 2x2 block into a chroma sample at its centre.
  p.vui.i_chroma_loc = 1;
  p.i_keyint_max = std::max(1, o.keyFrameInterval);
  if (!s.allowFrameReordering) p.i_bframe = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(std::min<int64_t>(s.averageBitRate / 1000, INT32_MAX));
  p.i_threads = o.threads;
  p.b_repeat_headers = o.globalHeader ? 0 : 1;
  // Scene cuts would add key frames; a fixed interval keeps fragments and
  // seeking regular.
  std::vector<std::pair<const char*, const char*>> params = {{"cabac", "1"}, {"scenecut", "0"}};
  if (s.realtime) {
    // A live frame leaves the encoder as soon as it is encoded: one thread
    // or slices (frame threads would each hold one), no look-ahead, and no
    // waiting for the next frame's time for the rate control. So a still
    // screen's rare repeats reach the file at once, and fewer frames sit
    // in memory.
    // What else stays off was measured on recordings of text, UI and
    // natural motion (bench/encoder_bench.sh, bench/x264_settings_bench.sh):
    // weighted prediction skips no flagged block and gained nothing; without
    // sub-pixel refinement, adaptive quantisation and deblocking x264 costs
    // a fifth less on a 2880x1800 screen and its half-pixel planes (35 MiB)
    // are gone, text and UI come out sharper, and on two cores fewer frames
    // are dropped. The price is on natural motion: a video in a window
    // keeps within a few tenths of a dB, a slow full-screen zoom loses up
    // to 3.5 dB (still above 45 dB at the live bit rate).
    params.insert(params.end(), {{"sliced-threads", "1"},
                                 {"sync-lookahead", "0"},
                                 {"force-cfr", "1"},
                                 {"weightp", "0"},
                                 {"subme", "0"},
                                 {"aq-mode", "0"},
                                 {"deblock", "0"}});
  }
  if (!applyParams(p, params)) return nullptr;
  bool hints = s.realtime;
  if (s.realtime && !applyDeveloperParams(p, hints)) return nullptr;
  if (hints && p.i_bframe == 0) {
    // Live frames come only on change and say where: blocks flagged as
    // unchanged are skipped without being looked at. The library clears a
    // flag it could not honour (its reference was coded coarser), instead
    // of refusing that block until the next key frame.
    p.analyse.b_mb_info = 1;
    p.analyse.b_mb_info_update = 1;
  }
  if (x264_param_apply_profile(&p, "high") < 0) return nullptr;

  std::unique_ptr<X264Encoder> e(new X264Encoder());
  e->encoder_ = x264_encoder_open(&p);
  if (!e->encoder_) return nullptr;
  e->width_ = s.width;
  e->height_ = s.height;
  e->hints_ = p.analyse.b_mb_info != 0;
  e->reorderDelay_ = p.i_bframe ? (p.i_bframe_pyramid ? 2 : 1) : 0;
  if (o.globalHeader) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(e->encoder_, &nals, &count) < 0) return nullptr;
    for (int i = 0; i < count; ++i) {
      auto& into = nals[i].i_type == NAL_SEI ? e->sei_ : e->headers_;
      into.insert(into.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
  }
  return e;
}

X264Encoder::~X264Encoder() {
  if (encoder_) x264_encoder_close(encoder_);
}

int X264Encoder::encode(const Picture& picture, Packet& out) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int p = 0; p < 3; ++p) {
    in.img.plane[p] = const_cast<uint8_t*>(picture.planes[p]);
    in.img.i_stride[p] = picture.strides[p];
  }
  in.i_pts = picture.pts;
  in.i_type = picture.key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (hints_ && picture.constantBlocks && !picture.key) {
    // The library writes into the array and frees it once the frame is
    // encoded, which may be after this call returns.
    const size_t blocks = size_t((width_ + 15) / 16) * size_t((height_ + 15) / 16);
    auto* flags = static_cast<uint8_t*>(std::malloc(blocks));
    if (flags) {
      std::memcpy(flags, picture.constantBlocks, blocks);
      in.prop.mb_info = flags;
      in.prop.mb_info_free = std::free;
    }
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t encoded;
  x264_picture_init(&encoded);
  // The array belongs to the library from here on, even when it fails.
  const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &encoded);
  return take(size > 0 ? nals[0].p_payload : nullptr, size, encoded.i_pts, encoded.i_dts, encoded.b_keyframe != 0, out);
}

int X264Encoder::flush(Packet& out) {
  while (x264_encoder_delayed_frames(encoder_) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t encoded;
    x264_picture_init(&encoded);
    const int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &encoded);
    if (size != 0) return take(size > 0 ? nals[0].p_payload : nullptr, size, encoded.i_pts, encoded.i_dts, encoded.b_keyframe != 0, out);
  }
  return 0;
}

int X264Encoder::take(const uint8_t* payload, int size, int64_t pts, int64_t dts, bool key, Packet& out) {
  if (size <= 0) return size < 0 ? -1 : 0;
  // The frame's NAL units lie one after the other in the library's buffer.
  out.data = payload;
  out.size = size_t(size);
  if (!sei_.empty()) {
    firstPacket_ = std::move(sei_);
    sei_.clear();
    firstPacket_.insert(firstPacket_.end(), payload, payload + size);
    out.data = firstPacket_.data();
    out.size = firstPacket_.size();
  }
  out.pts = pts;
  out.dts = dts;
  out.key = key;
  return 1;
}

}  // namespace vireo
