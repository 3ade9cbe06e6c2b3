/*
 * Reads the real-time clock and splits it into UTC date and time fields, leaving the calendar
 * arithmetic to the posix helpers.
 */
#include "platform/clock.h"

#include <time.h>

#include "platform/posix/civil.h"

namespace plat {

void GetSystemTime(SYSTEMTIME* systemTime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = static_cast<int64_t>(now.tv_sec);
  int64_t day = seconds / posix::kSecondsPerDay;
  int64_t rest = seconds % posix::kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 second
  // gives day 0, rest -1, corrected here to day -1, 23:59:59.
  if (rest < 0) {
    rest += posix::kSecondsPerDay;
    --day;
  }
  day += 25569;  // 1970-01-01
  const posix::Civil c = posix::CivilFromDay(day);
  systemTime->wYear = static_cast<WORD>(c.year);
  systemTime->wMonth = static_cast<WORD>(c.month);
  systemTime->wDay = static_cast<WORD>(c.day);
  systemTime->wDayOfWeek = static_cast<WORD>(posix::DayOfWeek(day));
  systemTime->wHour = static_cast<WORD>(rest / 3600);
  systemTime->wMinute = static_cast<WORD>(rest / 60 % 60);
  systemTime->wSecond = static_cast<WORD>(rest % 60);
  systemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

}  // namespace plat
