/*
 * Checks the fault seam through Fire, which is given the name of a call and tells whether that
 * call is to fail. A ScopedFault arms a rule for as long as it lives, and a rule that fires also
 * sets the last error. The tests pin down how skip and times bound the firing, which of two nested
 * rules decides, and what the star name counts.
 */
#include "platform/fault.h"

#include "gtest/gtest.h"
#include "platform/last_error.h"

namespace {

using plat::fault::Fire;
using plat::fault::ScopedFault;

TEST(FaultSeam, UnarmedCallsGoThrough) { EXPECT_FALSE(Fire("WriteFile")); }

TEST(FaultSeam, SkipsThenFailsTheChosenCallsWithTheChosenError) {
  ScopedFault fault("WriteFile", ERROR_DISK_FULL, /*skip=*/2, /*times=*/2);
  plat::SetLastError(0);
  EXPECT_FALSE(Fire("WriteFile"));
  EXPECT_FALSE(Fire("ReadFile"));  // other calls are not counted
  EXPECT_FALSE(Fire("WriteFile"));
  EXPECT_EQ(0u, plat::GetLastError());
  EXPECT_TRUE(Fire("WriteFile"));
  EXPECT_EQ(DWORD{ERROR_DISK_FULL}, plat::GetLastError());
  EXPECT_TRUE(Fire("WriteFile"));
  EXPECT_FALSE(Fire("WriteFile"));
  // Two calls skipped, two failed and one let through after them; the ReadFile is not among them.
  EXPECT_EQ(5u, fault.Seen());
  EXPECT_EQ(2u, fault.Fired());
}

TEST(FaultSeam, PersistentRuleFailsEveryCallUntilItEnds) {
  {
    // Zero times means no limit, not no failure.
    ScopedFault fault("MoveFileW", ERROR_ACCESS_DENIED, 0, /*times=*/0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(Fire("MoveFileW"));
  }
  EXPECT_FALSE(Fire("MoveFileW"));
}

TEST(FaultSeam, TheNewestMatchingRuleDecides) {
  ScopedFault outer("CreateFileW", ERROR_ACCESS_DENIED, 0, 0);
  {
    ScopedFault inner("CreateFileW", ERROR_SHARING_VIOLATION, 0, 1);
    EXPECT_TRUE(Fire("CreateFileW"));
    EXPECT_EQ(DWORD{ERROR_SHARING_VIOLATION}, plat::GetLastError());
    EXPECT_FALSE(Fire("CreateFileW"));  // the inner rule is spent and still decides
  }
  EXPECT_TRUE(Fire("CreateFileW"));
  EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, plat::GetLastError());
}

TEST(FaultSeam, TheStarRuleCountsEveryCall) {
  plat::fault::ScopedFault every("*", ERROR_ACCESS_DENIED, 2, 1);
  EXPECT_FALSE(Fire("WriteFile"));
  EXPECT_FALSE(Fire("ReadFile"));
  EXPECT_TRUE(Fire("CreateFileW"));
  EXPECT_FALSE(Fire("WriteFile"));
  EXPECT_EQ(4u, every.Seen());
}

}  // namespace
