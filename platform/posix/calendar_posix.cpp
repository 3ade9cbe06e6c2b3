#include <cmath>
#include <cstdint>

#include "platform/calendar.h"
#include "platform/posix/civil.h"

namespace plat {
namespace {

using posix::kFirstDay;
using posix::kLastDay;
using posix::kSecondsPerDay;

// The time of day of `fraction` (0 <= fraction < 1, in days) rounded to the nearest whole
// second, a half second up, decided on the exact product (0..86400).
int64_t RoundedSeconds(double fraction) {
  const double p = fraction * 86400.0;  // within 1e-11 of the exact product
  const double whole = std::floor(p);
  double rest = p - whole;  // exact
  if (std::fabs(rest - 0.5) < 1e-9) {
    rest += std::fma(fraction, 86400.0, -p);  // fraction * 86400 == p + that, exactly
  }
  return static_cast<int64_t>(whole) + (rest >= 0.5 ? 1 : 0);
}

}  // namespace

int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* systemTime) {
  if (!(vtime > static_cast<double>(kFirstDay - 1) && vtime < static_cast<double>(kLastDay + 1))) {
    return FALSE;  // NaN included
  }
  const double whole = std::trunc(vtime);
  int64_t day = static_cast<int64_t>(whole);
  int64_t seconds = RoundedSeconds(std::fabs(vtime - whole));
  if (seconds == kSecondsPerDay) {
    ++day;
    seconds = 0;
  }
  if (day < kFirstDay || day > kLastDay) return FALSE;
  const posix::Civil c = posix::CivilFromDay(day);
  systemTime->wYear = static_cast<WORD>(c.year);
  systemTime->wMonth = static_cast<WORD>(c.month);
  systemTime->wDayOfWeek = static_cast<WORD>(posix::DayOfWeek(day));
  systemTime->wDay = static_cast<WORD>(c.day);
  systemTime->wHour = static_cast<WORD>(seconds / 3600);
  systemTime->wMinute = static_cast<WORD>(seconds / 60 % 60);
  systemTime->wSecond = static_cast<WORD>(seconds % 60);
  systemTime->wMilliseconds = 0;
  return TRUE;
}

int SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* vtime) {
  const SYSTEMTIME& st = *systemTime;
  if (st.wMonth < 1 || st.wMonth > 12 || st.wDay > 31 || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wYear < 100 || st.wYear > 9999) {
    return FALSE;
  }
  // Day 0 is the last day of the previous month; days past the month's end run on.
  const int64_t day = posix::DayFromCivil(st.wYear, st.wMonth, 1) + st.wDay - 1;
  if (day < kFirstDay || day > kLastDay) return FALSE;
  // Hours, minutes and seconds are added in that order, each as its own fraction of a day, so
  // that the result has the bits that the system's own conversion gives.
  const double sign = day >= 0 ? 1.0 : -1.0;
  double v = static_cast<double>(day);
  v += sign * (st.wHour / 24.0);
  v += sign * (st.wMinute / 1440.0);
  v += sign * (st.wSecond / 86400.0);
  *vtime = v;
  return TRUE;
}

}  // namespace plat
