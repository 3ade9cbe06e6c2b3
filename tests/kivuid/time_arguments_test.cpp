// Time arguments of kivuid: a time that the data file cannot keep is a usage error that names
// the argument, before the store is called; one that it keeps is taken with its millisecond.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/values.h"
#include "platform/text.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

class TimeArgumentsTest : public kivtest::CliTest {};

TEST_F(TimeArgumentsTest, ATimeTheFileCannotKeepIsAUsageErrorNamingTheArgument) {
  ASSERT_EQ(0, Run({u"add", u"7", u"x", u"2012-05-06T07:08:09Z"}).status);
  const std::string before = Run({u"list", u"--long"}).out;
  struct Case {
    std::vector<std::u16string> args;
    std::string argument;
  };
  const Case cases[] = {
      {{u"add", u"7", u"x", u"9999-12-31T23:59:59.9996Z"}, "TIME1 \"9999-12-31T23:59:59.9996Z\""},
      {{u"add", u"7", u"x", u"2012-05-06T07:08:09Z", u"9999-12-31T23:59:59.9996Z"},
       "TIME2 \"9999-12-31T23:59:59.9996Z\""},
      {{u"add", u"7", u"x", u"1899-12-29T23:59:59.700Z"}, "TIME1 \"1899-12-29T23:59:59.700Z\""},
      {{u"find", u"7", u"x", u"9999-12-31T23:59:59.9996Z"}, "TIME1 \"9999-12-31T23:59:59.9996Z\""},
      {{u"update", u"1", u"7", u"x", u"9999-12-31T23:59:59.9996Z"},
       "\"9999-12-31T23:59:59.9996Z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const CliResult r = Run(c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.argument + " is a time that the data file cannot keep"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("E_INVALIDARG")) << r.err;
  }
  EXPECT_EQ(before, Run({u"list", u"--long"}).out);
}

// 9999-12-31T23:59:59.600Z is kept with its millisecond: added, found, shown as written.
TEST_F(TimeArgumentsTest, TheLastSecondsMillisecondsAreKept) {
  CliResult r = Run({u"add", u"7", u"x", u"9999-12-31T23:59:59.600Z"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("id\tresult\n1\tadded\n", r.out);
  r = Run({u"find", u"7", u"x", u"9999-12-31T23:59:59.600Z"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("1")) << r.out;
  EXPECT_NE(std::string::npos, Run({u"info", u"1"}).out.find("9999-12-31T23:59:59.600Z"));
  EXPECT_EQ("id\tresult\n1\tfound\n", Run({u"add", u"7", u"x", u"9999-12-31T23:59:59.6004Z"}).out);
}

TEST(TimeValues, ParseTimeGivesTheKeptTimeOrSaysWhyNot) {
  using kiv::cli::ParseTime;
  DATE t = 0.0, same = 0.0;
  std::u16string why;
  ASSERT_TRUE(ParseTime(u"2012-05-06T07:08:09.2504Z", 1.0, t, &why));
  ASSERT_TRUE(ParseTime(u"2012-05-06T07:08:09.250Z", 1.0, same, &why));
  EXPECT_EQ(same, t);  // the same millisecond, one time
  EXPECT_EQ(u"2012-05-06T07:08:09.250Z", kiv::cli::TimeText(t, false));
  EXPECT_FALSE(ParseTime(u"0099-12-31T23:59:59Z", 1.0, t, &why));  // names no time
  EXPECT_EQ(0u, why.find(u"is not a date-time"));
  EXPECT_FALSE(ParseTime(u"9999-12-31T23:59:59.9996Z", 1.0, t, &why));
  EXPECT_EQ(0u, why.find(u"is a time that the data file cannot keep"));
  EXPECT_FALSE(ParseTime(u"now", 2958465.999999999, t, &why));
  EXPECT_EQ(0u, why.find(u"is a time that the data file cannot keep"));
}

// A local time (no zone) that the zone's rules cannot convert, in Berlin before 1601-01-01T01:00
// (the system's conversions stop at 1601-01-01T00:00Z), is refused: taken as UTC it was kept an
// hour from the time given (1601-01-01T00:30:00 kept as 00:30Z, listed with --local as 01:30).
TEST(LocalTimeArguments, ALocalTimeTheZoneCannotConvertIsRefused) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::strcmp(tz, "Europe/Berlin") != 0) GTEST_SKIP() << "needs Berlin";
  using kiv::cli::ParseTime;
  DATE t = 0.0;
  std::u16string why;
  for (const char16_t* text : {u"1601-01-01T00:30:00", u"1601-01-01T00:59:59.999",
                               u"1500-06-01T12:00:00", u"0100-01-01T00:30:00"}) {
    EXPECT_FALSE(ParseTime(text, 1.0, t, &why)) << plat::Utf16ToUtf8(text);
    EXPECT_EQ(0u, why.find(u"is a local time that the machine's time-zone rules cannot convert"))
        << plat::Utf16ToUtf8(why);
  }
  ASSERT_TRUE(ParseTime(u"1601-01-01T01:30:00", 1.0, t, &why));
  EXPECT_EQ(u"1601-01-01T00:30:00.000Z", kiv::cli::TimeText(t, false));
  EXPECT_EQ(u"1601-01-01T01:30:00.000+01:00", kiv::cli::TimeText(t, true));
  ASSERT_TRUE(ParseTime(u"2027-03-28T01:59:59.700", 1.0, t, &why));
  EXPECT_EQ(u"2027-03-28T00:59:59.700Z", kiv::cli::TimeText(t, false));
  EXPECT_EQ(u"2027-03-28T01:59:59.700+01:00", kiv::cli::TimeText(t, true));
  ASSERT_TRUE(ParseTime(u"1500-06-01T12:00:00Z", 1.0, t, &why));  // UTC needs no rules
}

// A time whose local time lies past 9999-12-31 (the last hour in Berlin) has no local text: with
// --local it is written in UTC, not as an empty column, so export --local and import keep it
// (import read the empty column as no time: the record was refused, or its TIME2 dropped).
TEST(LocalTimeArguments, ATimeWithoutALocalTextIsWrittenInUtc) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::strcmp(tz, "Europe/Berlin") != 0) GTEST_SKIP() << "needs Berlin";
  using kiv::cli::ParseTime;
  for (const char16_t* text : {u"9999-12-31T23:59:59.999Z", u"9999-12-31T23:00:00.000Z"}) {
    DATE t = 0.0, back = 0.0;
    ASSERT_TRUE(ParseTime(text, 1.0, t));
    const std::u16string local = kiv::cli::TimeText(t, true);
    EXPECT_EQ(text, local);
    ASSERT_TRUE(ParseTime(local, 1.0, back)) << plat::Utf16ToUtf8(local);
    EXPECT_EQ(t, back);
  }
  DATE t = 0.0;
  ASSERT_TRUE(ParseTime(u"9999-12-31T22:59:59.999Z", 1.0, t));
  EXPECT_EQ(u"9999-12-31T23:59:59.999+01:00", kiv::cli::TimeText(t, true));
}

}  // namespace
