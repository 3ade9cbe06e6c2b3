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
// bit for bit. The POSIX back end computes it from the numbers without building the fields.
DATE VariantTimeOfDaySecond(int32_t day, uint32_t second);

}  // namespace plat
