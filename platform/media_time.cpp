/*
 * Does tick arithmetic in integers and hands back a default, invalid time when an operand is
 * invalid or a result does not fit 64 bits. Sums, differences and scale changes all go through
 * rescale. Floating point serves only the conversions from and to seconds.
 */
#include "platform/media_time.h"

#include <cmath>
#include <limits>
#include <numeric>

#include "common/decimal.h"

namespace vireo {

namespace {

constexpr int32_t kMaxScale = std::numeric_limits<int32_t>::max();

// value × num ÷ den rounded half away from zero, in 128-bit arithmetic.
bool rescale(int64_t value, int64_t num, int64_t den, int64_t& out) {
  __int128 product = static_cast<__int128>(value) * num;
  __int128 q = product / den;
  __int128 r = product % den;
  // The remainder carries the product's sign, so q moves away from zero: 1 tick at scale 2 becomes
  // 1 at scale 1, and -1 becomes -1.
  if (2 * (r < 0 ? -r : r) >= den) q += (product < 0 ? -1 : 1);
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return false;
  out = static_cast<int64_t>(q);
  return true;
}

MediaTime combine(MediaTime a, MediaTime b, int sign) {
  if (!a.isValid() || !b.isValid()) return {};
  // Taken in 64 bits, where two 32-bit scales cannot overflow it: 44100 and 48000 give 7056000,
  // which fits and keeps the sum exact.
  int64_t lcm = std::lcm<int64_t, int64_t>(a.timescale, b.timescale);
  int32_t scale = lcm <= kMaxScale ? static_cast<int32_t>(lcm) : std::max(a.timescale, b.timescale);
  int64_t av = 0, bv = 0;
  if (!rescale(a.value, scale, a.timescale, av) || !rescale(b.value, scale, b.timescale, bv)) return {};
  __int128 sum = static_cast<__int128>(av) + sign * static_cast<__int128>(bv);
  if (sum > std::numeric_limits<int64_t>::max() || sum < std::numeric_limits<int64_t>::min()) return {};
  return {static_cast<int64_t>(sum), scale};
}

}  // namespace

double MediaTime::seconds() const {
  if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / timescale;
}

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
  if (timescale <= 0 || !std::isfinite(seconds)) return {};
  double ticks = roundHalfAway(seconds * timescale);
  // The bound lies just below 2^63, keeping the cast defined; it also catches a product that
  // overflowed to infinity.
  if (std::fabs(ticks) >= 9.2e18) return {};
  return {static_cast<int64_t>(ticks), timescale};
}

MediaTime MediaTime::convertScale(int32_t newScale) const {
  if (!isValid() || newScale <= 0) return {};
  int64_t v = 0;
  if (!rescale(value, newScale, timescale, v)) return {};
  return {v, newScale};
}

MediaTime operator+(MediaTime a, MediaTime b) { return combine(a, b, 1); }
MediaTime operator-(MediaTime a, MediaTime b) { return combine(a, b, -1); }

}  // namespace vireo
