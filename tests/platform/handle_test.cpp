// UniqueHandle: exactly one close of a held handle, whichever way the holder ends.
#include <gtest/gtest.h>

#include <utility>

#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/sync.h"

namespace {

HANDLE NewEvent() { return plat::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// A handle that the holder closed refuses a second close.
void ExpectClosed(HANDLE h) {
  plat::SetLastError(0);
  EXPECT_FALSE(plat::CloseHandle(h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), plat::GetLastError());
}

TEST(UniqueHandleTest, ClosesOnceWhicheverWayItEnds) {
  HANDLE raw = NewEvent();
  ASSERT_NE(nullptr, raw);
  { plat::UniqueHandle held(raw); EXPECT_TRUE(held.Valid()); }
  ExpectClosed(raw);

  raw = NewEvent();
  plat::UniqueHandle a(raw);
  plat::UniqueHandle b(std::move(a));
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(raw, b.Get());
  EXPECT_TRUE(b.Close());
  EXPECT_FALSE(b.Valid());
  EXPECT_TRUE(b.Close());  // empty: nothing to close
  ExpectClosed(raw);

  raw = NewEvent();
  plat::UniqueHandle c(raw);
  c.Reset(NewEvent());
  ExpectClosed(raw);
  const HANDLE kept = c.Release();
  EXPECT_FALSE(c.Valid());
  EXPECT_TRUE(plat::CloseHandle(kept));  // released, so still open
}

TEST(UniqueHandleTest, NullAndInvalidValueAreEmpty) {
  plat::UniqueHandle none;
  plat::UniqueHandle failedOpen(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(failedOpen.Valid());
  EXPECT_TRUE(failedOpen.Close());
}

}  // namespace
