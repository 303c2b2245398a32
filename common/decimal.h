// Number formatting shared by every JSON text the program writes.
#pragma once

#include <string>

namespace vireo {

// Nearest whole number, halves away from zero (2.5 -> 3, -2.5 -> -3).
double roundHalfAway(double value);

// The text of a JSON number rounded to `digits` decimals: whole values without
// a point, trailing zeros cut, non-finite values as "0".
std::string formatDecimal(double value, int digits);

}  // namespace vireo
