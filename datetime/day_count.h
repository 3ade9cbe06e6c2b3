#pragma once
// The continuous day count of DATE. DATE values are not continuous across zero (before
// 1899-12-30 the fraction counts forward from midnight while the integer part is negative, and
// a DATE between -1 and 0 names a time of 1899-12-30 itself); every addition or subtraction of
// a time span is done on the count and turned back.
//
// Each negative DATE is turned, down to the last ulp below 0.0: at whole seconds a count in the
// half second below 0.0 and its turned DATE round to the same second, 1899-12-30T00:00:00, but
// the file keeps milliseconds, and 1899-12-29T23:59:59.700 is the count -0.3 s, whose DATE is
// -1.9999965, not -0.0000035 (which names 1899-12-30T00:00:00.300).
#include <cmath>

#include "platform/types.h"

namespace kiv {

// count(d) = d when d >= 0, otherwise 2*ceil(d) - d.
inline double DayCount(DATE d) { return d >= 0.0 ? d : 2.0 * std::ceil(d) - d; }

// date(x) = x when x >= 0, otherwise 2*floor(x) - x.
inline DATE DateOfDayCount(double x) { return x >= 0.0 ? x : 2.0 * std::floor(x) - x; }

}  // namespace kiv
