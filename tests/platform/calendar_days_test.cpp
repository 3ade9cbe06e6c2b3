// Every day of the supported range, walked by counting days through the months: the fields of
// a time on that day give its day number and read back unchanged (both back ends).
#include <cmath>
#include <cstdint>

#include "gtest/gtest.h"
#include "platform/calendar.h"

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Months count from 1 here, so m indexes the table as m - 1: March of 1900 reads kDays[2], 31.
// February is decided first, and 1900, divisible by 100 but not by 400, keeps 28 days.
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

TEST(CalendarDays, EveryDayConvertsBothWays) {
  int year = 100, month = 1, day = 1, weekday = 5;  // 0100-01-01 was a Friday
  int failures = 0;
  // Ten failures end the walk, so a broken conversion does not print millions of lines; the year
  // check at the end then fails too.
  for (int64_t n = -657434; n <= 2958465 && failures < 10; ++n) {
    // The time of day moves on by 7919 seconds a day and wraps: day 0 of the walk has second 0,
    // day 10 has 79190, day 11 has 87109 - 86400 = 709. The product passes 32 bits, hence the
    // int64_t day count.
    const int second = static_cast<int>((n + 657434) * 7919 % 86400);
    const SYSTEMTIME fields{static_cast<WORD>(year),
                            static_cast<WORD>(month),
                            0,
                            static_cast<WORD>(day),
                            static_cast<WORD>(second / 3600),
                            static_cast<WORD>(second / 60 % 60),
                            static_cast<WORD>(second % 60),
                            0};
    DATE d = 0.0;
    SYSTEMTIME back{};
    const bool ok = plat::SystemTimeToVariantTime(&fields, &d) != 0 &&
                    plat::VariantTimeToSystemTime(d, &back) != 0;
    // A DATE before day 0 subtracts its time of day from the day number, so -1.25 is 06:00 on day
    // -1. Cutting towards zero gives the day on both sides of 0, where floor would give -2.
    const bool same = ok && static_cast<int64_t>(std::trunc(d)) == n &&
                      back.wYear == fields.wYear && back.wMonth == fields.wMonth &&
                      back.wDay == fields.wDay && back.wHour == fields.wHour &&
                      back.wMinute == fields.wMinute && back.wSecond == fields.wSecond &&
                      back.wDayOfWeek == weekday;
    if (!same) {
      ++failures;
      ADD_FAILURE() << year << "-" << month << "-" << day << " second " << second << " gave " << d
                    << " " << back.wYear << "-" << back.wMonth << "-" << back.wDay << " "
                    << back.wHour << ":" << back.wMinute << ":" << back.wSecond << " weekday "
                    << back.wDayOfWeek;
    }
    weekday = (weekday + 1) % 7;
    if (++day > DaysIn(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  // The step after 9999-12-31 rolls the year over, so this also shows that the two day numbers
  // bounding the loop span whole years by the month table.
  EXPECT_EQ(10000, year);
}

}  // namespace
