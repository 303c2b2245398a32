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

// Weights for pixels widened to 16 bits (B, G, R, A), paired for madd.
__attribute__((target("avx2"))) inline __m256i weights(int b, int g, int r) {
  return _mm256_setr_epi16(b, g, r, 0, b, g, r, 0, b, g, r, 0, b, g, r, 0);
}

// Luma of eight pixels as 32-bit values, in order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px, __m256i w, __m256i offset) {
  const __m256i zero = _mm256_setzero_si256();
  // Pixels 0,1 | 4,5 and 2,3 | 6,7 (the unpacks work per 128-bit lane).
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), w);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), w);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), offset), kBits);
}

// Sums of the four pixels under each of four chroma samples, 16-bit B, G,
// R, A per sum, from eight pixels of each row.
__attribute__((target("avx2"))) inline __m256i quadSums(__m256i top, __m256i bottom) {
  const __m256i zero = _mm256_setzero_si256();
  // Column sums of pixels 0,1 | 4,5 and 2,3 | 6,7.
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
  // (0+1, 2+3 | 4+5, 6+7).
  return _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
}

// Eight chroma samples as 32-bit values, in order, from the quad sums of
// samples 0-3 and 4-7.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i first, __m256i second, __m256i w, __m256i offset) {
  const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(first, w), _mm256_madd_epi16(second, w));
  // hadd leaves 0,1,4,5 | 2,3,6,7.
  const __m256i ordered = _mm256_permutevar8x32_epi32(sums, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
  return _mm256_srai_epi32(_mm256_add_epi32(ordered, offset), kCBits);
}

// Sixteen pixels of a row pair a step; returns the columns done.
__attribute__((target("avx2"))) int rowsAvx2(const uint8_t* row0, const uint8_t* row1, int width, uint8_t* y0,
                                              uint8_t* y1, uint8_t* u, uint8_t* v) {
  const __m256i wy = weights(kYB, kYG, kYR);
  const __m256i wu = weights(kUB, kUG, kUR);
  const __m256i wv = weights(kVB, kVG, kVR);
  const __m256i yOffset = _mm256_set1_epi32(kYOffset);
  const __m256i cOffset = _mm256_set1_epi32(kCOffset);
  // The packs below leave 4-sample groups in the order 0,2,4,6 | 1,3,5,7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4 + 32));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4 + 32));

    const __m256i l0 = _mm256_packs_epi32(luma8(a0, wy, yOffset), luma8(b0, wy, yOffset));
    const __m256i l1 = _mm256_packs_epi32(luma8(a1, wy, yOffset), luma8(b1, wy, yOffset));
    const __m256i lumas = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(l0, l1), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(lumas));
    if (y1) _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(lumas, 1));

    const __m256i qa = quadSums(a0, a1);
    const __m256i qb = quadSums(b0, b1);
    const __m256i uv = _mm256_packs_epi32(chroma8(qa, qb, wu, cOffset), chroma8(qa, qb, wv, cOffset));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv, uv), order);
    const __m128i half = _mm256_castsi256_si128(bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), half);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(half, half));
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
