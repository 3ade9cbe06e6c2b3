// Calendar and zone conversions: one table for both back ends, so that the real calls under
// wine check the POSIX layer.
#include "platform/calendar.h"

#include <cmath>

#include "gtest/gtest.h"
#include "platform/time_zone.h"

namespace {

// SYSTEMTIME keeps the weekday between month and day; it is filled with 0 here, and expected
// weekdays are given apart from the fields.
SYSTEMTIME Fields(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  return SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

// Outside the weekday range 0 to 6, so it cannot be mistaken for an expected day.
constexpr WORD kAnyDay = 0xFFFF;

TEST(Calendar, DateToFieldsRoundsToTheNearestSecond) {
  struct Case {
    DATE date;
    SYSTEMTIME fields;
    WORD dayOfWeek;
  };
  // The whole part is the day and the magnitude of the fraction the time: -1.25 is day -1,
  // 1899-12-29, at 0.25 of a day, 06:00. A second rounded up may carry through to the date, as
  // 86399.6 s does into the next midnight.
  const Case cases[] = {
      {0.0, Fields(1899, 12, 30), 6},
      {41035.5, Fields(2012, 5, 6, 12), 0},
      {-1.25, Fields(1899, 12, 29, 6), 5},
      {-0.5, Fields(1899, 12, 30, 12), 6},  // -0.5 and 0.5 name the same time
      // The system's call reports the weekday of the day before such a carry: not compared.
      {41035.0 + (86399.6 / 86400.0), Fields(2012, 5, 7), kAnyDay},
      {41035.0 + 1.0 / 256.0, Fields(2012, 5, 6, 0, 5, 38), 0},  // exactly 337.5 s rounds up
      {41035.0 + 337.4999 / 86400.0, Fields(2012, 5, 6, 0, 5, 37), 0},
      {-657434.0, Fields(100, 1, 1), 5},
      {2958465.0 + 86399.0 / 86400.0, Fields(9999, 12, 31, 23, 59, 59), 5},
  };
  for (const Case& c : cases) {
    SYSTEMTIME st{};
    ASSERT_TRUE(plat::VariantTimeToSystemTime(c.date, &st)) << c.date;
    EXPECT_EQ(c.fields.wYear, st.wYear) << c.date;
    EXPECT_EQ(c.fields.wMonth, st.wMonth) << c.date;
    EXPECT_EQ(c.fields.wDay, st.wDay) << c.date;
    EXPECT_EQ(c.fields.wHour, st.wHour) << c.date;
    EXPECT_EQ(c.fields.wMinute, st.wMinute) << c.date;
    EXPECT_EQ(c.fields.wSecond, st.wSecond) << c.date;
    // The result is rounded to whole seconds, so no milliseconds may be left over.
    EXPECT_EQ(0, st.wMilliseconds) << c.date;
    if (c.dayOfWeek != kAnyDay) {
      EXPECT_EQ(c.dayOfWeek, st.wDayOfWeek) << c.date;
    }
  }
}

// Both ends are tried. Day -657434 is the first one and its times run down towards -657435.0,
// which is itself refused; 2958466.5 lies past the last day, 2958465.
TEST(Calendar, DateToFieldsFailsBelowTheRange) {
  SYSTEMTIME st{};
  EXPECT_FALSE(plat::VariantTimeToSystemTime(-657435.0, &st));
  EXPECT_FALSE(plat::VariantTimeToSystemTime(2958466.5, &st));
  EXPECT_FALSE(plat::VariantTimeToSystemTime(INFINITY, &st));
  EXPECT_FALSE(plat::VariantTimeToSystemTime(-1e18, &st));
}

TEST(Calendar, FieldsToDate) {
  struct Case {
    SYSTEMTIME fields;
    bool ok;
    DATE date;
  };
  // A day of 0 or one past a short month's end is carried into the neighbouring month, while month
  // 13 and day 32 are refused outright.
  const Case cases[] = {
      {Fields(2012, 5, 6, 12, 0, 0, 999), true, 41035.5},  // milliseconds ignored
      {Fields(1899, 12, 29, 6), true, -1.25},
      {Fields(100, 1, 1), true, -657434.0},
      {Fields(2001, 2, 29), true, 36951.0},  // runs into 2001-03-01
      {Fields(2001, 2, 0), true, 36922.0},   // 2001-01-31
      {Fields(2001, 13, 1), false, 0.0},
      {Fields(2001, 1, 32), false, 0.0},
  };
  for (const Case& c : cases) {
    // No case expects -7, so a call that reports success without storing a date is noticed.
    DATE d = -7.0;
    EXPECT_EQ(c.ok, plat::SystemTimeToVariantTime(&c.fields, &d) != 0) << c.date;
    if (c.ok) {
      EXPECT_EQ(c.date, d);
    }
  }
}

TEST(TimeZone, ConvertsWithExplicitRules) {
  TIME_ZONE_INFORMATION tz{};
  // Biases are minutes to add to local time to get UTC. In winter 12:00 - 60 min is 11:00; in
  // summer the daylight bias adds to it, and 00:30 on 1 July less 120 min is 22:30 on 30 June.
  tz.Bias = -60;
  // Year 0 marks a rule that recurs yearly, with wDay 5 as the last such weekday of the month. The
  // hour is the local time in force before the change.
  tz.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};  // last Sunday of October, 03:00
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};   // last Sunday of March, 02:00
  tz.DaylightBias = -60;
  struct Case {
    SYSTEMTIME local;
    SYSTEMTIME utc;
  };
  // The times sit on either side of the changes but not within the skipped or the repeated hour,
  // where the way back would not be unique.
  const Case cases[] = {
      {Fields(2024, 1, 15, 12, 0, 0, 250), Fields(2024, 1, 15, 11, 0, 0, 250)},
      {Fields(2024, 7, 1, 0, 30), Fields(2024, 6, 30, 22, 30)},
      {Fields(2024, 3, 31, 1, 59, 59), Fields(2024, 3, 31, 0, 59, 59)},
      {Fields(2024, 3, 31, 3, 0), Fields(2024, 3, 31, 1, 0)},
      {Fields(2024, 10, 27, 3, 0), Fields(2024, 10, 27, 2, 0)},
  };
  for (const Case& c : cases) {
    SYSTEMTIME utc{};
    ASSERT_TRUE(plat::TzSpecificLocalTimeToSystemTime(&tz, &c.local, &utc));
    EXPECT_EQ(c.utc.wDay, utc.wDay);
    EXPECT_EQ(c.utc.wHour, utc.wHour);
    EXPECT_EQ(c.utc.wMinute, utc.wMinute);
    EXPECT_EQ(c.utc.wMilliseconds, utc.wMilliseconds);
    SYSTEMTIME local{};
    ASSERT_TRUE(plat::SystemTimeToTzSpecificLocalTime(&tz, &c.utc, &local));
    EXPECT_EQ(c.local.wDay, local.wDay);
    EXPECT_EQ(c.local.wHour, local.wHour);
  }
  // Windows counts file times from 1601, so a year before that has no conversion.
  const SYSTEMTIME early = Fields(1600, 6, 1);
  SYSTEMTIME out{};
  EXPECT_FALSE(plat::TzSpecificLocalTimeToSystemTime(&tz, &early, &out));
}

TEST(TimeZone, ReadsTheZoneAndFailsWhenTold) {
  TIME_ZONE_INFORMATION tz{};
  const DWORD id = plat::GetTimeZoneInformation(&tz);
  EXPECT_NE(TIME_ZONE_ID_INVALID, id);
  // The "unknown" id has to go with a missing transition month, and a zone with both months must
  // report another id.
  EXPECT_EQ(id == TIME_ZONE_ID_UNKNOWN, tz.StandardDate.wMonth == 0 || tz.DaylightDate.wMonth == 0);
}

}  // namespace
