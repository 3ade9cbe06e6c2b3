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

// date(x) = x when x >= 0, otherwise 2*floor(x) - x; but a count within a rounding below a
// midnight (floor(x) + 1) turns into a DATE whose time of day rounds to a whole day, the
// midnight two days before it (-2 + 1e-17 is -2.0, 1899-12-28's): x itself is then the DATE,
// the time that little after that midnight. An offset or a zone's bias taken off the fields of
// a time rarely cancels to the bit, so a text of a midnight at an offset gives such counts.
inline DATE DateOfDayCount(double x) {
  if (x >= 0.0) return x;
  const double day = std::floor(x);
  const DATE d = 2.0 * day - x;
  return d == day - 1.0 ? x : d;
}

}  // namespace kiv
