// Big-endian integers as MP4 boxes store them.
#pragma once

#include <cstdint>

namespace vireo {

// Bytes are widened before shifting, so a high first byte cannot run into a sign bit; 00 00 01 02
// reads as 258 on a host of either byte order.
inline uint32_t readBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint64_t readBe64(const uint8_t* p) { return uint64_t{readBe32(p)} << 32 | readBe32(p + 4); }

inline void writeBe32(uint8_t* p, uint32_t value) {
  // The shift runs 24, 16, 8, 0, and the cast keeps the low byte.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

inline void writeBe64(uint8_t* p, uint64_t value) {
  writeBe32(p, static_cast<uint32_t>(value >> 32));
  writeBe32(p + 4, static_cast<uint32_t>(value));
}

}  // namespace vireo
