/*
 * Rounds by scaling to whole units and back, then prints the shortest form that the digit count
 * allows.
 */
#include "common/decimal.h"

#include <cmath>
#include <cstdio>

namespace vireo {

double roundHalfAway(double value) {
  // std::round already rounds halves away from zero.
  return std::round(value);
}

std::string formatDecimal(double value, int digits) {
  if (!std::isfinite(value)) return "0";
  const double scale = std::pow(10.0, digits);
  const double r = roundHalfAway(value * scale) / scale;
  // Scaling can overflow a finite value: 1e308 with 2 digits becomes infinite here.
  if (!std::isfinite(r)) return "0";
  if (r == std::trunc(r) && std::fabs(r) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(r));
    return buf;  // -0.0 casts to 0, so no "-0"
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, r);
  std::string text(buf);
  // Without a point the zeros are significant: 1e15 must not shrink to 1.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace vireo
