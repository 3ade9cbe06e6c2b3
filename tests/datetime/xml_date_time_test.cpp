// The date-time text: one table per operation, run on both back ends.
#include "datetime/xml_date_time.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datetime/day_count.h"
#include "gtest/gtest.h"
#include "platform/calendar.h"
#include "platform/fault.h"
#include "platform/text.h"

namespace {

using kiv::CXmlDateTime;
using kiv::DateTimeStatus;

constexpr double kSecond = 1.0 / 86400.0;

// The DATE of a valid date and time, plus a part of a second.
DATE D(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, double fraction = 0.0) {
  const SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
  DATE v = 0.0;
  EXPECT_TRUE(plat::SystemTimeToVariantTime(&st, &v));
  // The fraction is added to the day count, not to the DATE, because a DATE before day 0 keeps its
  // time part as a positive amount behind the minus sign. Adding to -1.25 directly would make the
  // time of day earlier instead of later.
  return kiv::DateOfDayCount(kiv::DayCount(v) + fraction * kSecond);
}

std::string Narrow(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

std::u16string Text(const std::string& s) { return plat::Utf8ToUtf16(s); }

std::string FormatOf(DATE d, bool toLocal = false, bool withZone = true, bool withMs = true) {
  CXmlDateTime t;
  t.SetDate(d, false);
  // The old content makes an expected empty text meaningful: Format has to clear the string, not
  // just leave it alone.
  std::u16string out = u"stale";
  t.Format(out, toLocal, withZone, withMs);
  return Narrow(out);
}

// Minutes east of UTC in the zone under test, in summer and in winter (northern); false when the
// zone is not one this test knows.
bool ZoneOffsets(int& summer, int& winter) {
  // The expected offsets come from the variable's name alone, so they do not depend on the
  // conversion under test.
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && std::strcmp(tz, "Europe/Berlin") == 0) {
    summer = 120;
    winter = 60;
    return true;
  }
  if (tz != nullptr && std::strcmp(tz, "Asia/Kolkata") == 0) {
    summer = winter = 330;
    return true;
  }
  return false;
}

TEST(DayCount, IsContinuousAcrossZero) {
  // -1.25 is day -1 plus a quarter of a day after its midnight, so its continuous count is -1 +
  // 0.25 = -0.75.
  EXPECT_EQ(-0.75, kiv::DayCount(-1.25));
  EXPECT_EQ(-1.25, kiv::DateOfDayCount(-0.75));
  EXPECT_EQ(41035.5, kiv::DayCount(41035.5));
  EXPECT_EQ(0.25, kiv::DateOfDayCount(kiv::DayCount(-1.25) + 1.0));  // one day later
  EXPECT_EQ(-1.25, kiv::DateOfDayCount(kiv::DayCount(0.25) - 1.0));
}

// The instant a DATE names, in days from 1899-12-30's midnight.
double InstantOf(DATE d) { return d >= 0.0 ? d : 2.0 * std::ceil(d) - d; }

// A count a rounding below a midnight (an offset or a zone's bias taken off a time rarely
// cancels to the bit) is a time within that rounding of the midnight, not the midnight two
// days before it (-2 + 1e-17 rounds to -2.0, 1899-12-28's).
TEST(DayCount, TurnsACountJustBelowAMidnightIntoThatMidnight) {
  for (double midnight : {0.0, -1.0, -2.0, -3.0, -657433.0}) {
    for (double below : {1e-300, 1e-20, 2.7e-17, 1.1e-16, 2.3e-16, 4.5e-16, 1e-12}) {
      const double count = midnight - below;
      if (!(count < midnight)) continue;  // below the count's own precision there
      const DATE d = kiv::DateOfDayCount(count);
      EXPECT_NEAR(midnight, InstantOf(d), 1e-9) << midnight << " - " << below << ": " << d;
      EXPECT_NEAR(count, kiv::DayCount(d), 1e-9) << midnight << " - " << below << ": " << d;
    }
  }
}

// With milliseconds: the time's own millisecond, the nearest, carrying into the second, the
// minute and the day. Without: the nearest second.
TEST(XmlDateTimeFormat, WritesTheRoundedTime) {
  struct Case {
    DATE date;
    const char* text;
  };
  const Case cases[] = {
      {41035.297326388885, "2012-05-06T07:08:09.000Z"},
      {D(2012, 5, 6, 12, 0, 0, 0.250), "2012-05-06T12:00:00.250Z"},
      {D(2012, 5, 6, 12, 0, 0, 0.499), "2012-05-06T12:00:00.499Z"},
      {D(2012, 5, 6, 12, 0, 0, 0.500), "2012-05-06T12:00:00.500Z"},
      {D(2012, 5, 6, 12, 0, 0, 0.700), "2012-05-06T12:00:00.700Z"},
      {D(2012, 5, 6, 12, 0, 0, 0.999), "2012-05-06T12:00:00.999Z"},
      {D(2012, 5, 6, 12, 0, 0, 0.9996), "2012-05-06T12:00:01.000Z"},
      {D(2012, 5, 6, 12, 0, 0, 0.0004), "2012-05-06T12:00:00.000Z"},
      {D(2012, 5, 6, 23, 59, 59, 0.600), "2012-05-06T23:59:59.600Z"},
      {D(2012, 5, 6, 23, 59, 59, 0.9996), "2012-05-07T00:00:00.000Z"},
      {D(2012, 12, 31, 23, 59, 59, 0.9999), "2013-01-01T00:00:00.000Z"},
      {D(1899, 12, 29, 23, 59, 59, 0.9996), "1899-12-30T00:00:00.000Z"},
      {-1.25, "1899-12-29T06:00:00.000Z"},
      {D(1899, 12, 29, 6, 0, 0, 0.25), "1899-12-29T06:00:00.250Z"},
      {0.0, "1899-12-30T00:00:00.000Z"},
      {-657434.0, "0100-01-01T00:00:00.000Z"},
      {D(9999, 12, 31, 23, 59, 59, 0.4), "9999-12-31T23:59:59.400Z"},
      {D(9999, 12, 31, 23, 59, 59, 0.6), "9999-12-31T23:59:59.600Z"},
      {D(9999, 12, 31, 23, 59, 59, 0.999), "9999-12-31T23:59:59.999Z"},
      // No text: not a number, or outside the range once rounded to the millisecond.
      {std::nan(""), ""},
      {INFINITY, ""},
      {-INFINITY, ""},
      {-657435.0, ""},
      {D(100, 1, 1, 0, 0, 0) - 1e-9, "0100-01-01T00:00:00.000Z"},  // day -657434, forward
      {2958466.0, ""},
      {D(9999, 12, 31, 23, 59, 59, 0.9996), ""},
      {1e300, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatOf(c.date)) << c.date;
  EXPECT_EQ("2012-05-06T12:00:00", FormatOf(41035.5, false, false, false));
  EXPECT_EQ("2012-05-06T12:00:01", FormatOf(D(2012, 5, 6, 12, 0, 0, 0.7), false, false, false));
  EXPECT_EQ("", FormatOf(D(9999, 12, 31, 23, 59, 59, 0.6), false, false, false));
  EXPECT_EQ("2012-05-06T12:00:00.000", FormatOf(41035.5, false, false, true));
}

TEST(XmlDateTimeFormat, WritesNothingWithoutAValidStatus) {
  for (DateTimeStatus s : {DateTimeStatus::null, DateTimeStatus::invalid}) {
    CXmlDateTime t;
    t.SetDate(41035.5, false);
    // Set after the date, so that the value is one Format could write and the status alone holds
    // it back.
    t.SetStatus(s);
    std::u16string out = u"stale";
    t.Format(out, false, true, true);
    EXPECT_EQ(u"", out);
  }
}

TEST(XmlDateTimeParse, AcceptsTheTextsOfTheFormat) {
  struct Case {
    const char* text;
    DATE expected;
  };
  const DATE t = D(2012, 5, 6, 7, 8, 9);
  // An offset is subtracted to reach UTC: 07:08:09+09:00 is 22:08:09 on the day before. Its digits
  // are not range-checked, so +99:99 counts as 99 * 60 + 99 = 6039 minutes. A letter ends a
  // number, which makes month "1a" January, and text after the Z is ignored.
  const Case cases[] = {
      {"2012-05-06T07:08:09.000Z", t},
      {" 2012-05-06T07:08:09Z\t", t},
      {"2012-05-06T07:08:09.25Z", D(2012, 5, 6, 7, 8, 9, 0.25)},
      {"2012-05-06T07:08:09.123456789Z", D(2012, 5, 6, 7, 8, 9, 0.123456789)},
      {"2012-05-06T07:08:09+09:00", D(2012, 5, 5, 22, 8, 9)},
      {"2012-05-06T07:08:09-01:30", D(2012, 5, 6, 8, 38, 9)},
      {"2012-05-06T07:08:09-00:00", t},
      {"2012-05-06T07:08:09+00:00", t},
      {"2012-05-06T07:08:09+99:99", D(2012, 5, 2, 2, 29, 9)},  // 100 h 39 min earlier
      {"2012-05-06T07:08:09 Z", t},
      {"2012-05-06T07:08:09Zjunk", t},
      {"2012-05-06T07:08:09.Z", t},
      {"2012-1a-06T07:08:09Z", D(2012, 1, 6, 7, 8, 9)},
      {"1899-12-29T06:00:00.000Z", -1.25},
      {"1899-12-29T06:00:00.5Z", D(1899, 12, 29, 6, 0, 0, 0.5)},
      {"0100-01-01T00:00:00Z", -657434.0},
      {"9999-12-31T23:59:59.999Z", D(9999, 12, 31, 23, 59, 59, 0.999)},
      // Fields that name no real date-time: 0.0 and true.
      {"2012-02-30T00:00:00Z", 0.0},
      {"2013-02-29T00:00:00Z", 0.0},
      {"2012-05-06T24:00:00Z", 0.0},
      {"2012-05-06T00:60:00Z", 0.0},
      {"2012-05-06T00:00:60Z", 0.0},
      {"0099-01-01T00:00:00Z", 0.0},
      {"2012-00-06T00:00:00Z", 0.0},
      {"-012-05-06T00:00:00Z", 0.0},
  };
  for (const Case& c : cases) {
    CXmlDateTime v;
    // A starting value that no case expects shows that Parse really stored its result, above all
    // where 0.0 is expected.
    v.SetDate(123.0, false);
    ASSERT_TRUE(v.Parse(Text(c.text), false)) << c.text;
    // 1e-10 of a day is about 9 microseconds.
    EXPECT_NEAR(c.expected, v.Date(), 1e-10) << c.text;
    EXPECT_EQ(DateTimeStatus::valid, v.Status()) << c.text;
  }
  CXmlDateTime v;
  ASSERT_TRUE(v.Parse(u"2012-05-06T07:08:09.25Z", false));
  const DATE withFraction = v.Date();
  ASSERT_TRUE(v.Parse(u"2012-05-06T07:08:09Z", false));
  // Multiplying by 86400 turns days into seconds. Neighbouring doubles near 41035 lie about 0.6
  // microseconds apart, so the tolerance of one microsecond is close to the finest that can be
  // asked.
  EXPECT_NEAR(0.25, (withFraction - v.Date()) * 86400.0, 1e-6);
}

TEST(XmlDateTimeParse, RefusesOtherTextsAndKeepsTheValue) {
  // The form of the text decides here, not its values: hour 24 in a well-formed text is accepted
  // as 0.0, while a space for the T, a lower-case z or an offset without its colon is refused.
  const char* cases[] = {
      "",
      "   ",
      "2012-05-06T07:08",
      "2012-05-06 07:08:09Z",
      "2012-05-06T07:08:09+0900",
      "2012-05-06T07:08:09z",
      "2012-05-06T07:08:09.5.5Z",
      "2012-05-06T07:08:09+09:0",
      "2012/05/06T07:08:09Z",
      "2012-05-06T07:08:09 +09:00 x",
  };
  for (const char* text : cases) {
    CXmlDateTime v;
    v.SetDate(123.0, false);
    EXPECT_FALSE(v.Parse(Text(text), false)) << text;
    // A refused text must leave the earlier date in place.
    EXPECT_EQ(123.0, v.Date()) << text;
  }
  CXmlDateTime v;
  // The cast gives the null its pointer type, so that the call means a missing text.
  EXPECT_FALSE(v.Parse(static_cast<const char16_t*>(nullptr), false));
}

TEST(XmlDateTimeParse, ReadsLongFractions) {
  CXmlDateTime v;
  // So many nines round to 1.0, which is why second 10 is expected. Taken as a whole number, 400
  // digits exceed the largest double, about 1.8e308, so a numerator or power of ten built that way
  // would become infinite.
  ASSERT_TRUE(v.Parse(Text("2012-05-06T07:08:09." + std::string(400, '9') + "Z"), false));
  EXPECT_NEAR(D(2012, 5, 6, 7, 8, 10), v.Date(), 1e-10);
  ASSERT_TRUE(v.Parse(Text("2012-05-06T07:08:09." + std::string(320, '0') + "1Z"), false));
  // 1e-321 of a second vanishes in the sum, so the comparison can be exact.
  EXPECT_EQ(D(2012, 5, 6, 7, 8, 9), v.Date());
  ASSERT_TRUE(v.Parse(Text("2012-05-06T07:08:09.1234567890123456789Z"), false));
  EXPECT_NEAR(D(2012, 5, 6, 7, 8, 9, 0.1234567890123456789), v.Date(), 1e-10);
}

TEST(XmlDateTimeParse, ReadsBackWhatFormatWrote) {
  const DATE bases[] = {D(2012, 5, 6, 7, 8, 9), D(1800, 6, 1, 13, 14, 15), -1.0,
                        D(100, 1, 1, 0, 0, 0), D(9999, 12, 31, 23, 59, 59)};
  for (DATE base : bases) {
    for (int ms = 0; ms < 1000; ++ms) {
      const std::string first = FormatOf(kiv::DateOfDayCount(kiv::DayCount(base) + ms / 86400000.0));
      CXmlDateTime v;
      ASSERT_TRUE(v.Parse(Text(first), false)) << first;
      std::u16string again;
      v.Format(again, false, true, true);
      ASSERT_EQ(first, Narrow(again));
    }
  }
}

// Every offset from -23:59 to +23:59 of a text that names a midnight near 1899-12-30 reads as
// that midnight (the shift taken off the fields rarely cancels to the bit).
TEST(XmlDateTimeParse, AnOffsetTextOfAMidnightReadsAsThatMidnight) {
  const char* const days[] = {"1899-12-30", "1899-12-29", "1899-12-28", "1899-12-27"};
  int wrong = 0;
  for (int day = 0; day < 4; ++day) {
    for (int minutes = -1439; minutes <= 1439; ++minutes) {
      // The local fields of the midnight at that offset (local = UTC + offset).
      const DATE local = kiv::DateOfDayCount(-day + minutes / 1440.0);
      std::string text = FormatOf(local, false, false, false);
      const int m = minutes < 0 ? -minutes : minutes;
      text += (minutes < 0 ? '-' : '+') + std::to_string(m / 600) + std::to_string(m / 60 % 10) +
              ':' + std::to_string(m % 60 / 10) + std::to_string(m % 10);
      CXmlDateTime v;
      ASSERT_TRUE(v.Parse(Text(text), false)) << text;
      if (std::fabs(InstantOf(v.Date()) + day) > 1e-9 && ++wrong <= 10) {
        ADD_FAILURE() << text << " reads as " << FormatOf(v.Date()) << ", not " << days[day];
      }
    }
  }
  EXPECT_EQ(0, wrong);
}

// ---- cases that depend on the machine's zone (TZ: Europe/Berlin or Asia/Kolkata) ----

TEST(XmlDateTimeLocal, ParsesTextWithoutZoneAsLocalTime) {
  int summer = 0, winter = 0;
  // The expected values below are built from these offsets, so an unknown zone skips the test
  // instead of failing it.
  if (!ZoneOffsets(summer, winter)) GTEST_SKIP() << "zone not known to this test";
  const struct {
    const char* text;
    DATE expected;
  } cases[] = {
      {"2012-05-06T07:08:09", D(2012, 5, 6, 7, 8, 9) - summer / 1440.0},
      {"2012-05-06T07:08:09.", D(2012, 5, 6, 7, 8, 9) - summer / 1440.0},
      {"2012-05-06T07:08:09.5", D(2012, 5, 6, 7, 8, 9, 0.5) - summer / 1440.0},
      {"2012-01-15T07:08:09", D(2012, 1, 15, 7, 8, 9) - winter / 1440.0},
  };
  for (const auto& c : cases) {
    CXmlDateTime v;
    ASSERT_TRUE(v.Parse(Text(c.text), false)) << c.text;
    EXPECT_NEAR(c.expected, v.Date(), 1e-9) << c.text;
    ASSERT_TRUE(v.Parse(Text(std::string(c.text) + "Z"), true)) << c.text;  // zone ignored
    EXPECT_NEAR(c.expected, v.Date(), 1e-9) << c.text;
  }
}

TEST(XmlDateTimeLocal, ConvertsBothWaysAndKeepsThePartOfASecond) {
  int summer = 0, winter = 0;
  if (!ZoneOffsets(summer, winter)) GTEST_SKIP() << "zone not known to this test";
  CXmlDateTime v;
  ASSERT_TRUE(v.SetDate(D(2012, 5, 6, 12, 0, 0, 0.7), true));  // rounds to 12:00:01 on the way
  // The calendar conversion works on whole seconds, so the 0.3 second gained by rounding up must
  // be taken off again. In Berlin the result is 10:00:00.7.
  EXPECT_NEAR(D(2012, 5, 6, 12, 0, 0, 0.7) - summer / 1440.0, v.Date(), 1e-9);
  ASSERT_TRUE(v.UtcToLocal());
  EXPECT_NEAR(D(2012, 5, 6, 12, 0, 0, 0.7), v.Date(), 1e-9);

  const auto offset = [&](int m) {
    std::string s = "+00:00";
    // The colon at index 3 stays. For 330 minutes the digits are 330 / 600 = 0, 330 / 60 % 10 = 5,
    // 330 % 60 / 10 = 3 and 330 % 10 = 0, which gives +05:30.
    s[1] = static_cast<char>('0' + m / 600);
    s[2] = static_cast<char>('0' + m / 60 % 10);
    s[4] = static_cast<char>('0' + m % 60 / 10);
    s[5] = static_cast<char>('0' + m % 10);
    return s;
  };
  CXmlDateTime t;
  t.SetDate(D(2012, 5, 6, 0, 0, 0), false);
  std::u16string out;
  t.Format(out, true, true, true);
  const int h = summer / 60, m = summer % 60;
  // Starting from midnight UTC, the local time equals the offset: 02:00 in Berlin, 05:30 in
  // Kolkata. The fixed 0 before the hour holds for offsets from 0 to below ten hours, and the
  // minutes are 0 or 30 in the known zones.
  std::string expected = "2012-05-06T0" + std::to_string(h) + ":" + (m ? std::to_string(m) : "00") +
                         ":00.000" + offset(summer);
  EXPECT_EQ(expected, Narrow(out));
  t.Format(out, true, false, false);
  // The first 19 characters end with the seconds, before the milliseconds and the offset.
  EXPECT_EQ(expected.substr(0, 19), Narrow(out));
}

// The midnights near 1899-12-30, in winter time: a local text of one reads as its instant,
// and that instant is written in local time as the midnight again.
TEST(XmlDateTimeLocal, AMidnightNearTheOriginKeepsItsDay) {
  int summer = 0, winter = 0;
  if (!ZoneOffsets(summer, winter)) GTEST_SKIP() << "zone not known to this test";
  const char* const days[] = {"1899-12-30", "1899-12-29", "1899-12-28", "1899-12-27"};
  for (int day = 0; day < 4; ++day) {
    const std::string local = std::string(days[day]) + "T00:00:00";
    CXmlDateTime v;
    ASSERT_TRUE(v.Parse(Text(local), false));
    EXPECT_NEAR(-day - winter / 1440.0, InstantOf(v.Date()), 1e-9) << local;
    std::u16string out;
    v.Format(out, true, false, true);
    EXPECT_EQ(local + ".000", Narrow(out));
  }
}

// The last second before a change of the clock (01:00Z in Berlin, 2027-03-28 and 2027-10-31)
// is written in the local time that holds then: a part of a second is not rounded into the
// next second before the zone's rules decide (02:59:59.700+02:00 in spring names a local time
// that never was; 01:59:59.700+01:00 in autumn the wrong clock).
TEST(XmlDateTimeLocal, TheSecondBeforeAClockChangeIsWrittenInItsOwnLocalTime) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::strcmp(tz, "Europe/Berlin") != 0) GTEST_SKIP() << "needs Berlin";
  const struct {
    DATE utc;
    const char* local;
  } cases[] = {
      {D(2027, 3, 28, 0, 59, 59, 0.5), "2027-03-28T01:59:59.500+01:00"},
      {D(2027, 3, 28, 0, 59, 59, 0.7), "2027-03-28T01:59:59.700+01:00"},
      {D(2027, 3, 28, 0, 59, 59, 0.999), "2027-03-28T01:59:59.999+01:00"},
      {D(2027, 3, 28, 1, 0, 0), "2027-03-28T03:00:00.000+02:00"},
      {D(2027, 10, 31, 0, 59, 59, 0.5), "2027-10-31T02:59:59.500+02:00"},
      {D(2027, 10, 31, 0, 59, 59, 0.999), "2027-10-31T02:59:59.999+02:00"},
      {D(2027, 10, 31, 1, 0, 0), "2027-10-31T02:00:00.000+01:00"},
      {D(2027, 10, 31, 1, 59, 59, 0.7), "2027-10-31T02:59:59.700+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.local, FormatOf(c.utc, true)) << FormatOf(c.utc);
    CXmlDateTime back;  // the text names the same instant
    ASSERT_TRUE(back.Parse(Text(c.local), false)) << c.local;
    EXPECT_NEAR(kiv::DayCount(c.utc), kiv::DayCount(back.Date()), 1e-9) << c.local;
  }
  // Local time to UTC the same way: 01:59:59.700 in spring is winter time, 00:59:59.700Z.
  CXmlDateTime v;
  ASSERT_TRUE(v.SetDate(D(2027, 3, 28, 1, 59, 59, 0.7), true));
  EXPECT_EQ("2027-03-28T00:59:59.700Z", FormatOf(v.Date()));
}

TEST(XmlDateTimeLocal, StoresLocalTimeAsUtcWhenTheZoneCannotBeRead) {
  plat::fault::ScopedFault fault("GetTimeZoneInformation", ERROR_INVALID_FUNCTION, 0, 0);
  CXmlDateTime v;
  v.SetDate(41035.5, false);
  // Without zone data both conversions report failure and leave the date alone, yet Parse below
  // still succeeds and takes the local text as UTC.
  EXPECT_FALSE(v.LocalToUtc());
  EXPECT_FALSE(v.UtcToLocal());
  EXPECT_EQ(41035.5, v.Date());
  ASSERT_TRUE(v.Parse(u"2012-05-06T07:08:09", false));
  EXPECT_NEAR(D(2012, 5, 6, 7, 8, 9), v.Date(), 1e-10);
  std::u16string out;
  v.Format(out, true, true, false);
  // A local time with zero offset is written with +00:00, not with Z.
  EXPECT_EQ(u"2012-05-06T07:08:09+00:00", out);
}

}  // namespace
