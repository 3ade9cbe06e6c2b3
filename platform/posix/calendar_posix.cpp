#include <cmath>
#include <cstdint>

#include "platform/calendar.h"
#include "platform/posix/civil.h"

namespace plat {
namespace {

using posix::kFirstDay;
using posix::kLastDay;
using posix::kSecondsPerDay;

// Within the supported range, day + kDayShift is positive, so the day arithmetic below runs on
// unsigned 32-bit numbers; it gives what posix::CivilFromDay and posix::DayFromCivil give.
constexpr int64_t kDayShift = 693899;  // day 0 (1899-12-30) counted from 0000-03-01

struct Fields {
  uint32_t year, month, day;
};

constexpr Fields CivilOf(int64_t day) {
  const auto z = static_cast<uint32_t>(day + kDayShift);
  const uint32_t era = z / 146097;
  const uint32_t doe = z - era * 146097;
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint32_t mp = (5 * doy + 2) / 153;
  const uint32_t d = doy - (153 * mp + 2) / 5 + 1;
  const uint32_t m = mp < 10 ? mp + 3 : mp - 9;
  return Fields{yoe + era * 400 + (m <= 2 ? 1u : 0u), m, d};
}

// The day of a year 100..9999, a month 1..12 and the first of that month.
constexpr int64_t FirstOfMonth(uint32_t year, uint32_t month) {
  const uint32_t y = year - (month <= 2 ? 1u : 0u);
  const uint32_t era = y / 400;
  const uint32_t yoe = y - era * 400;
  const uint32_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + doe - kDayShift;
}

// 0 = Sunday; day 0 is a Saturday. 657440 is a multiple of 7 above -kFirstDay.
constexpr uint32_t WeekdayOf(int64_t day) { return static_cast<uint32_t>(day + 657440 + 6) % 7; }

static_assert(kFirstDay + kDayShift > 0);
static_assert(FirstOfMonth(100, 1) == kFirstDay && FirstOfMonth(2012, 5) == 41030);
static_assert(CivilOf(kLastDay).year == 9999 && CivilOf(kLastDay).day == 31);
static_assert(WeekdayOf(41035) == 0 && WeekdayOf(kFirstDay) == posix::DayOfWeek(kFirstDay));

// The time of day of `fraction` (0 <= fraction < 1, in days) rounded to the nearest whole
// second, a half second up, decided on the exact product (0..86400).
int64_t RoundedSeconds(double fraction) {
  const double p = fraction * 86400.0;  // within 1e-11 of the exact product
  const auto wholeSeconds = static_cast<int64_t>(p);  // floor: p >= 0
  double rest = p - static_cast<double>(wholeSeconds);  // exact
  if (std::fabs(rest - 0.5) < 1e-9) {
    rest += std::fma(fraction, 86400.0, -p);  // fraction * 86400 == p + that, exactly
  }
  return wholeSeconds + (rest >= 0.5 ? 1 : 0);
}

}  // namespace

int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* systemTime) {
  if (!(vtime > static_cast<double>(kFirstDay - 1) && vtime < static_cast<double>(kLastDay + 1))) {
    return FALSE;  // NaN included
  }
  int64_t day = static_cast<int64_t>(vtime);  // toward zero, exact in this range
  int64_t seconds = RoundedSeconds(std::fabs(vtime - static_cast<double>(day)));
  if (seconds == kSecondsPerDay) {
    ++day;
    seconds = 0;
  }
  if (day < kFirstDay || day > kLastDay) return FALSE;
  const Fields c = CivilOf(day);
  const auto s = static_cast<uint32_t>(seconds);
  systemTime->wYear = static_cast<WORD>(c.year);
  systemTime->wMonth = static_cast<WORD>(c.month);
  systemTime->wDayOfWeek = static_cast<WORD>(WeekdayOf(day));
  systemTime->wDay = static_cast<WORD>(c.day);
  systemTime->wHour = static_cast<WORD>(s / 3600);
  systemTime->wMinute = static_cast<WORD>(s / 60 % 60);
  systemTime->wSecond = static_cast<WORD>(s % 60);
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
  const int64_t day = FirstOfMonth(st.wYear, st.wMonth) + st.wDay - 1;
  if (day < kFirstDay || day > kLastDay) return FALSE;
  *vtime = posix::DateOfDayAndTime(day, st.wHour, st.wMinute, st.wSecond);
  return TRUE;
}

}  // namespace plat
