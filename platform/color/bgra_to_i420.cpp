#include "platform/color/bgra_to_i420.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VIREO_COLOR_X86 1
#endif

namespace vireo {

namespace {

// BT.709 luma weights; limited range puts luma on 16..235 and chroma on
// 16..240 (219 and 224 steps).
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;
constexpr double kYScale = 219.0 / 255.0;
constexpr double kCScale = 224.0 / 255.0;

constexpr int kBits = 14;
constexpr int fixedPoint(double v) {
  return static_cast<int>(v >= 0 ? v * (1 << kBits) + 0.5 : v * (1 << kBits) - 0.5);
}

constexpr int kYB = fixedPoint(kYScale * kKb);
constexpr int kYG = fixedPoint(kYScale * kKg);
constexpr int kYR = fixedPoint(kYScale * kKr);
// Luma from one pixel: 16 plus one half for rounding.
constexpr int kYOffset = (16 << kBits) + (1 << (kBits - 1));

// Chroma weights applied to the sum of four pixels (two more bits to shift
// off). Green takes what makes each row sum to zero, so greys stay exactly
// on 128.
constexpr int kUB = fixedPoint(kCScale * 0.5);
constexpr int kUR = fixedPoint(kCScale * -0.5 * kKr / (1.0 - kKb));
constexpr int kUG = -kUB - kUR;
constexpr int kVR = fixedPoint(kCScale * 0.5);
constexpr int kVB = fixedPoint(kCScale * -0.5 * kKb / (1.0 - kKr));
constexpr int kVG = -kVR - kVB;
constexpr int kCBits = kBits + 2;
constexpr int kCOffset = (128 << kCBits) + (1 << (kCBits - 1));

inline uint8_t luma(const uint8_t* p) {
  return static_cast<uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYOffset) >> kBits);
}

// Columns [x, width) of a row pair in plain C. `row1` is `row0` again for
// the last row of an odd height, with `y1` null.
void rowsScalar(const uint8_t* row0, const uint8_t* row1, int x, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
                uint8_t* v) {
  for (; x < width; x += 2) {
    const uint8_t* a = row0 + x * 4;
    const uint8_t* c = row1 + x * 4;
    y0[x] = luma(a);
    if (y1) y1[x] = luma(c);
    int b = a[0] + c[0], g = a[1] + c[1], r = a[2] + c[2];
    if (x + 1 < width) {
      y0[x + 1] = luma(a + 4);
      if (y1) y1[x + 1] = luma(c + 4);
      b += a[4] + c[4];
      g += a[5] + c[5];
      r += a[6] + c[6];
    } else {
      // A last column alone counts twice, as if it had a right neighbour
      // just like it.
      b *= 2;
      g *= 2;
      r *= 2;
    }
    u[x / 2] = static_cast<uint8_t>((kUB * b + kUG * g + kUR * r + kCOffset) >> kCBits);
    v[x / 2] = static_cast<uint8_t>((kVB * b + kVG * g + kVR * r + kCOffset) >> kCBits);
  }
}

#ifdef VIREO_COLOR_X86

// Pixels are split without shuffles: masking keeps B and R as 16-bit
// values, a 16-bit shift gives G and A. madd then weighs each pair into a
// 32-bit value per pixel, in pixel order.
__attribute__((target("avx2"))) inline __m256i pairWeights(int low, int high) {
  return _mm256_set1_epi32(static_cast<int>(uint32_t(uint16_t(low)) | uint32_t(uint16_t(high)) << 16));
}

struct Weights {
  __m256i br, ga;
};

__attribute__((target("avx2"))) inline __m256i weigh(__m256i br, __m256i ga, const Weights& w) {
  return _mm256_add_epi32(_mm256_madd_epi16(br, w.br), _mm256_madd_epi16(ga, w.ga));
}

// Luma and chroma of 8 pixels of a row pair: luma of each row as 32-bit
// values in pixel order, and the four chroma samples as 32-bit U, V pairs.
struct Block {
  __m256i top, bottom, uv;
};

__attribute__((target("avx2"))) inline Block block(__m256i top, __m256i bottom, const Weights& y, const Weights& u,
                                                   const Weights& v) {
  const __m256i lowBytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i brTop = _mm256_and_si256(top, lowBytes), gaTop = _mm256_srli_epi16(top, 8);
  const __m256i brBottom = _mm256_and_si256(bottom, lowBytes), gaBottom = _mm256_srli_epi16(bottom, 8);
  const __m256i yOffset = _mm256_set1_epi32(kYOffset);
  Block b;
  b.top = _mm256_srai_epi32(_mm256_add_epi32(weigh(brTop, gaTop, y), yOffset), kBits);
  b.bottom = _mm256_srai_epi32(_mm256_add_epi32(weigh(brBottom, gaBottom, y), yOffset), kBits);
  // Column sums, then each odd pixel's added to the even one before it: the
  // even 32-bit slots hold the sums of the four pixels under each sample.
  __m256i br = _mm256_add_epi16(brTop, brBottom), ga = _mm256_add_epi16(gaTop, gaBottom);
  br = _mm256_add_epi16(br, _mm256_srli_epi64(br, 32));
  ga = _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32));
  const __m256i uv = _mm256_blend_epi32(weigh(br, ga, u), _mm256_slli_epi64(weigh(br, ga, v), 32), 0xaa);
  b.uv = _mm256_srai_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32(kCOffset)), kCBits);
  return b;
}

// Sixteen pixels of a row pair a step; returns the columns done.
__attribute__((target("avx2"))) int rowsAvx2(const uint8_t* row0, const uint8_t* row1, int width, uint8_t* y0,
                                              uint8_t* y1, uint8_t* u, uint8_t* v) {
  const Weights wy{pairWeights(kYB, kYR), pairWeights(kYG, 0)};
  const Weights wu{pairWeights(kUB, kUR), pairWeights(kUG, 0)};
  const Weights wv{pairWeights(kVB, kVR), pairWeights(kVG, 0)};
  // The packs below leave 4-byte groups in the order 0,2,4,6 | 1,3,5,7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // U0 V0 U1 V1 ... to U0..U7 V0..V7.
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const Block a = block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4)), wy, wu, wv);
    const Block b = block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4 + 32)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4 + 32)), wy, wu, wv);

    const __m256i lumas = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packs_epi32(a.top, b.top), _mm256_packs_epi32(a.bottom, b.bottom)), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(lumas));
    if (y1) _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(lumas, 1));

    const __m256i uv16 = _mm256_packs_epi32(a.uv, b.uv);
    const __m256i uv8 = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv16, uv16), order);
    const __m128i chroma = _mm_shuffle_epi8(_mm256_castsi256_si128(uv8), split);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), chroma);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(chroma, chroma));
  }
  return x;
}

#endif

}  // namespace

ColorKernel fastestColorKernel() {
#ifdef VIREO_COLOR_X86
  static const ColorKernel kernel = __builtin_cpu_supports("avx2") ? ColorKernel::kAvx2 : ColorKernel::kScalar;
  return kernel;
#else
  return ColorKernel::kScalar;
#endif
}

void bgraToI420Bt709(const uint8_t* bgra, ptrdiff_t bgraStride, int width, int height, const I420Area& out,
                     ColorKernel kernel) {
  for (int row = 0; row < height; row += 2) {
    const uint8_t* row0 = bgra + row * bgraStride;
    const bool pair = row + 1 < height;
    // A last row alone counts twice, like a last column.
    const uint8_t* row1 = pair ? row0 + bgraStride : row0;
    uint8_t* y0 = out.y + row * out.yStride;
    uint8_t* y1 = pair ? y0 + out.yStride : nullptr;
    uint8_t* u = out.u + (row / 2) * out.uStride;
    uint8_t* v = out.v + (row / 2) * out.vStride;
    int done = 0;
#ifdef VIREO_COLOR_X86
    if (kernel == ColorKernel::kAvx2) done = rowsAvx2(row0, row1, width, y0, y1, u, v);
#endif
    rowsScalar(row0, row1, done, width, y0, y1, u, v);
  }
}

}  // namespace vireo
