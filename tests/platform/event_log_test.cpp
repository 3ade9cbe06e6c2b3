// The system's log: a source, an entry handed to the log (and to the tests' tap), the source
// given back; the same calls on linux and under wine.
#include "platform/event_log.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace {

struct Tapped {
  std::vector<std::pair<WORD, std::string>> entries;
  static void Take(void* context, const char16_t* /*source*/, WORD type, const char16_t* text) {
    static_cast<Tapped*>(context)->entries.emplace_back(type, plat::Utf16ToUtf8(text));
  }
};

TEST(EventLog, AnEntryReachesTheLogAndTheTap) {
  Tapped tapped;
  plat::SetEventLogTap(&Tapped::Take, &tapped);
  HANDLE log = plat::RegisterEventSourceW(nullptr, u"KivUidTsbTest");
  ASSERT_NE(nullptr, log) << plat::GetLastError();
  const char16_t* strings[2] = {u"first part", u"second part"};
  EXPECT_TRUE(
      plat::ReportEventW(log, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 2, 0, strings, nullptr));
  {
    plat::fault::ScopedFault refused("ReportEventW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(
        plat::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), plat::GetLastError());
  }
  EXPECT_TRUE(plat::DeregisterEventSource(log));
  plat::SetEventLogTap(nullptr, nullptr);
  ASSERT_EQ(1u, tapped.entries.size());
  EXPECT_EQ(EVENTLOG_WARNING_TYPE, tapped.entries[0].first);
  EXPECT_EQ("first part second part", tapped.entries[0].second);
}

}  // namespace
