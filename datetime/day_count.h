#pragma once
// The continuous day count of DATE. DATE values are not continuous across zero (before
// 1899-12-30 the fraction counts forward from midnight while the integer part is negative);
// every addition or subtraction of a time span is done on the count and turned back.
#include <cmath>

#include "platform/types.h"

namespace kiv {

constexpr double kHalfSecondInDays = 1.0 / 172800.0;

// count(d) = d when d > -h, otherwise 2*ceil(d) - d, with h half a second in days.
inline double DayCount(DATE d) { return d > -kHalfSecondInDays ? d : 2.0 * std::ceil(d) - d; }

// date(x) = x when x > -h, otherwise 2*floor(x) - x.
inline DATE DateOfDayCount(double x) {
  return x > -kHalfSecondInDays ? x : 2.0 * std::floor(x) - x;
}

}  // namespace kiv
