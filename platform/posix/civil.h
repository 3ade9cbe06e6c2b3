#pragma once
// Proleptic Gregorian day arithmetic for the POSIX calendar and zone back ends. Day numbers
// count from 1899-12-30 (day 0), the origin of DATE.
#include <cstdint>

namespace plat::posix {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kFirstDay = -657434;  // 0100-01-01
constexpr int64_t kLastDay = 2958465;   // 9999-12-31

constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Day number of a valid year, month (1..12) and day (1..31).
constexpr int64_t DayFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 25569;  // 1970-01-01 is day 25569
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

constexpr Civil CivilFromDay(int64_t day) {
  const int64_t z = day - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

// 0 = Sunday; day 0 (1899-12-30) is a Saturday.
constexpr int DayOfWeek(int64_t day) { return static_cast<int>(((day % 7) + 7 + 6) % 7); }

static_assert(DayFromCivil(1899, 12, 30) == 0);
static_assert(DayFromCivil(2012, 5, 6) == 41035);
static_assert(DayFromCivil(100, 1, 1) == kFirstDay);
static_assert(DayFromCivil(9999, 12, 31) == kLastDay);
static_assert(CivilFromDay(kFirstDay).year == 100 && CivilFromDay(-1).day == 29);
static_assert(DayOfWeek(41035) == 0);  // 2012-05-06 was a Sunday

}  // namespace plat::posix
