// The platform calls kivuid adds (platform/console.h, platform/clock.h), on both back ends.
#include <string>

#include "gtest/gtest.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/thread.h"

namespace {

DATE Now() {
  SYSTEMTIME st{};
  plat::GetSystemTime(&st);
  EXPECT_GE(st.wMonth, 1);
  EXPECT_LE(st.wMonth, 12);
  EXPECT_LE(st.wHour, 23);
  EXPECT_LE(st.wMilliseconds, 999);
  DATE d = 0.0;
  EXPECT_TRUE(plat::SystemTimeToVariantTime(&st, &d));
  // SystemTimeToVariantTime leaves out the milliseconds, so they are added as a fraction of a day:
  // 500 ms is 500 / 86400000. Without this the short interval measured below would come out as 0
  // or a full second.
  return d + st.wMilliseconds / 86400000.0;
}

TEST(ConsoleTest, GetSystemTimeGivesTheCurrentUtcTimeToTheMillisecond) {
  const DATE first = Now();
  EXPECT_GT(first, 43831.0);  // after 2020-01-01
  EXPECT_LT(first, 73051.0);  // before 2100-01-01
  plat::Sleep(60);
  const double passedMs = (Now() - first) * 86400000.0;
  // The lower bound is 10 ms under the sleep to allow for coarse clock steps and rounding; the
  // wide upper one allows for a busy machine.
  EXPECT_GE(passedMs, 50.0);
  EXPECT_LT(passedMs, 10000.0);
}

TEST(ConsoleTest, ArgumentPathsTakeTheFormOfTheFileCalls) {
  EXPECT_EQ(u"C:\\data\\x.tsv", plat::ArgumentPath(u"C:\\data\\x.tsv"));
  EXPECT_EQ(u"relative\\x.tsv", plat::ArgumentPath(u"relative\\x.tsv"));
#if defined(_WIN32)
  EXPECT_EQ(u"\\\\server\\share\\x", plat::ArgumentPath(u"\\\\server\\share\\x"));
#else
  // Only an absolute host path gets a drive and backslashes; a relative one keeps its slashes.
  EXPECT_EQ(u"Z:\\tmp\\x.tsv", plat::ArgumentPath(u"/tmp/x.tsv"));
  EXPECT_EQ(u"relative/x.tsv", plat::ArgumentPath(u"relative/x.tsv"));
#endif
}

TEST(ConsoleTest, TheProgramPathNamesTheRunningTestProgram) {
  const std::u16string self = plat::ProgramFilePath();
  // Must stop the test here, since the checks below cut into the text.
  ASSERT_FALSE(self.empty());
  EXPECT_NE(std::u16string::npos, self.find(u"kivuid_tests"));
  // In Windows form on both back ends: a drive letter first.
  ASSERT_GE(self.size(), 3u);
  EXPECT_EQ(u":\\", self.substr(1, 2));
}

}  // namespace
