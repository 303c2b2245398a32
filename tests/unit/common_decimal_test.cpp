/*
 * Tables of inputs pin the text of formatDecimal and the results of roundHalfAway: ties move away
 * from zero, trailing zeros go, and NaN and infinities print as 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/decimal.h"

namespace vireo {
namespace {

TEST(FormatDecimal, RoundsCutsZerosAndHandlesSpecialValues) {
  struct Case {
    double value;
    int digits;
    const char* text;
  } cases[] = {
      {59.94005994, 2, "59.94"},
      {60.0, 2, "60"},
      {1.5, 2, "1.5"},
      {0.125, 2, "0.13"},      // half away from zero
      {-0.004, 2, "0"},        // negative zero prints as 0
      {-0.125, 2, "-0.13"},
      {-1440.0, 2, "-1440"},
      {2500.5, 1, "2500.5"},
      {1.33333333, 4, "1.3333"},
      {2.5, 0, "3"},
      {-2.5, 0, "-3"},
      {1e15, 2, "1000000000000000"},   // whole but too large for the integer form
      {123.456, 0, "123"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "0"},
      {std::numeric_limits<double>::infinity(), 1, "0"},
      {-std::numeric_limits<double>::infinity(), 1, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " / " + std::to_string(c.digits));
    EXPECT_EQ(formatDecimal(c.value, c.digits), c.text);
  }
}

TEST(RoundHalfAway, HalvesGoAwayFromZero) {
  EXPECT_EQ(roundHalfAway(2.5), 3);
  EXPECT_EQ(roundHalfAway(-2.5), -3);
  EXPECT_EQ(roundHalfAway(2.4999), 2);
  EXPECT_EQ(roundHalfAway(-0.5), -1);
}

}  // namespace
}  // namespace vireo
