/*
 * Generates test media on demand: 1024-frame sine chunks for audio, and pattern or noise pixels
 * written straight into a caller's buffer. The tone keeps its position in the source value, so a
 * caller asks the same object again with a later time and gets the chunks completed since. The
 * pattern depends only on its arguments and the buffer's size, while noise frames share one random
 * pool that is rebuilt when the buffer's byte size changes.
 */
#include "selftest/synthetic_sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace vireo {

namespace {

// 0xAARRGGBB stored as the bytes BB GG RR AA.
uint32_t bgra(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  uint8_t bytes[4] = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r),
                      static_cast<uint8_t>(a)};
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// Repeats a 4-byte pattern over `count` pixels.
void fillPixels(uint8_t* at, int64_t count, uint32_t pattern) {
  if (count <= 0) return;
  auto* pixels = reinterpret_cast<uint32_t*>(at);
  std::fill_n(pixels, count, pattern);
}

std::vector<uint8_t>& noisePool() {
  static std::vector<uint8_t> pool;
  return pool;
}

}  // namespace

SineSource makeSineSource(int channels, double rate, double frequency, double amplitude) {
  SineSource s;
  s.rate = rate;
  s.channels = channels;
  s.freq = frequency;
  s.amplitude = amplitude;
  s.written = 0;
  // With a channel count below 1 the format stays empty, and nextBuffers then advances its count
  // without returning buffers.
  if (channels >= 1 && rate > 0 && std::isfinite(rate)) s.format = AudioFormat{rate, channels};
  return s;
}

std::vector<AudioSampleBuffer> SineSource::nextBuffers(double now, double start) {
  std::vector<AudioSampleBuffer> out;
  if (!(rate > 0)) return out;
  // A chunk is due only once its last frame has passed: at 48000 Hz the first is returned from
  // about start + 0.0213 s, and a late call catches up with several.
  while (now >= static_cast<double>(written + kChunkFrames) / rate + start) {
    int64_t k = written;
    if (format) {
      auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(kChunkFrames * channels));
      double step = 2.0 * std::numbers::pi * freq;
      for (int64_t j = 0; j < kChunkFrames; ++j) {
        // The phase comes from the absolute frame number, so the wave runs on unbroken from one
        // chunk to the next.
        double v = std::sin(static_cast<double>(k + j) * step / rate);
        float sample = static_cast<float>(v * amplitude);
        std::fill_n(data->begin() + j * channels, channels, sample);
      }
      AudioSampleBuffer buffer;
      buffer.data = std::move(data);
      buffer.format = format;
      buffer.numSamples = kChunkFrames;
      buffer.presentationTime = MediaTime::fromSeconds(static_cast<double>(k) / rate + start, kTimeScale);
      buffer.duration = MediaTime::fromSeconds(static_cast<double>(kChunkFrames) / rate, kTimeScale);
      buffer.dataReady = true;
      // A chunk whose time is invalid is dropped, yet written still moves on, so later chunks keep
      // their places.
      if (buffer.presentationTime.isValid()) out.push_back(std::move(buffer));
    }
    written = k + kChunkFrames;
  }
  return out;
}

void fillPattern(PixelBuffer& buffer, int64_t index, int64_t total) {
  uint8_t* base = buffer.baseAddress();
  if (!base) return;
  const int64_t w = buffer.width();
  const int64_t h = buffer.height();
  const size_t stride = buffer.bytesPerRow();
  if (w <= 0 || h <= 0) return;

  const int64_t d = std::max<int64_t>(8, std::min(w, h) / 8);
  const int64_t m = w - d >= 2 ? w - d : 1;
  // The second modulo keeps a negative index in range. At 1920x1080 d is 135 and m is 1785, so
  // index 140 gives 1820 % 1785 = 35.
  const int64_t x0 = ((13 * index) % m + m) % m;
  const int64_t t = total >= 2 ? total : 1;
  // Past the total the bar stays full: it never leaves its row.
  const int64_t barLength =
      std::clamp<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(index + 1) * w / t)), 0, w);
  const int64_t y0 = (h - d) / 2;
  const int64_t barHeight = h >= 240 ? h / 60 : 4;
  // Small frames: the square is clipped to the frame.
  const int64_t squareWidth = std::clamp<int64_t>(w - x0, 0, d);
  const uint32_t red = static_cast<uint32_t>(((index % 256) + 256) % 256);
  const uint32_t white = bgra(0xFF, 0xFF, 0xFF, 0xFF);
  const uint32_t barColour = bgra(0xFF, 0xFF, 0x20, 0x20);

  for (int64_t i = 0; i < h; ++i) {
    uint8_t* row = base + static_cast<size_t>(i) * stride;
    uint32_t green = static_cast<uint32_t>(120 * i / h + 40);
    fillPixels(row, w, bgra(0xFF, red, green, 0x60));
    if (i >= y0 && i < y0 + d) fillPixels(row + x0 * 4, squareWidth, white);
    if (i < barHeight) fillPixels(row, barLength, barColour);
  }
}

void fillNoise(PixelBuffer& buffer, int64_t index) {
  uint8_t* base = buffer.baseAddress();
  if (!base) return;
  const size_t len = static_cast<size_t>(buffer.height()) * buffer.bytesPerRow();
  if (len == 0) return;
  std::vector<uint8_t>& pool = noisePool();
  // Twice the frame size lets a full frame be copied from every offset below len without wrapping.
  if (pool.size() != 2 * len) {
    std::random_device device;
    std::mt19937_64 random((static_cast<uint64_t>(device()) << 32) ^ device());
    pool.resize(2 * len);
    size_t i = 0;
    for (; i + 8 <= pool.size(); i += 8) {
      uint64_t value = random();
      std::memcpy(pool.data() + i, &value, 8);
    }
    for (; i < pool.size(); ++i) pool[i] = static_cast<uint8_t>(random());
  }
  const uint64_t step = 4099ull * 4ull;
  const size_t offset = static_cast<size_t>((step * static_cast<uint64_t>(index < 0 ? -index : index)) % len);
  std::memcpy(base, pool.data() + offset, len);
}

}  // namespace vireo
