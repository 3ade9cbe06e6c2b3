#pragma once
// Calendar conversions between DATE (days from 1899-12-30, the time of day as the fraction's
// magnitude) and SYSTEMTIME fields.
//
// VariantTimeToSystemTime: the DATE rounded to the nearest whole second (a half second rounds
// up to the next second), milliseconds 0, day of week set (0 = Sunday). FALSE for NaN and for
// any value whose rounded time lies outside 0100-01-01 00:00:00 .. 9999-12-31 23:59:59.
//
// SystemTimeToVariantTime: day of week and milliseconds are ignored. A day of 0 is the last
// day of the previous month, a day after the month's end runs into the next month; FALSE for a
// month outside 1..12, a day above 31, an hour above 23, a minute or second above 59, or a
// date outside the range above. Valid fields convert back to themselves unchanged.
//
// On Windows both forward to the system's calls; the POSIX back end computes them.
#include <cstdint>

#include "platform/types.h"

#if !defined(_WIN32)
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
#endif

namespace plat {

int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* systemTime);
int SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* vtime);

// The DATE that SystemTimeToVariantTime gives for the fields of day `day` (1899-12-30 is day 0;
// -657434 .. 2958465, the supported range) at `second` seconds after its midnight (0..86399),
// bit for bit. On POSIX it is the back end's own arithmetic, inline here (a key lookup's hot
// path computes it); on Windows the system's calls.
#if defined(_WIN32)
DATE VariantTimeOfDaySecond(int32_t day, uint32_t second);
#else
namespace posix {
// Each field's fraction of a day, as the division gives it.
template <int N, int Per>
struct FractionTable {
  double value[N];
  constexpr FractionTable() : value() {
    for (int i = 0; i < N; ++i) value[i] = i / static_cast<double>(Per);
  }
};
inline constexpr FractionTable<24, 24> kHours;
inline constexpr FractionTable<60, 1440> kMinutes;
inline constexpr FractionTable<60, 86400> kSeconds;

// Hours, minutes and seconds are added in that order, each as its own fraction of a day, so
// that the result has the bits that the system's own conversion gives.
inline DATE DateOfDayAndTime(int64_t day, unsigned hour, unsigned minute, unsigned second) {
  const double sign = day >= 0 ? 1.0 : -1.0;
  double v = static_cast<double>(day);
  v += sign * kHours.value[hour];
  v += sign * kMinutes.value[minute];
  v += sign * kSeconds.value[second];
  return v;
}
}  // namespace posix

inline DATE VariantTimeOfDaySecond(int32_t day, uint32_t second) {
  return posix::DateOfDayAndTime(day, second / 3600, second / 60 % 60, second % 60);
}
#endif

}  // namespace plat
