// ParallelFor: every index runs once, and every helper has ended when the call returns, even
// when a join's wait fails (it is tried again).
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/fault.h"
#include "platform/parallel.h"
#include "platform/thread.h"
#include "platform/thread_id.h"

namespace {

struct Work {
  std::vector<std::atomic<int>> runs;
  std::atomic<int> finished{0};
  const DWORD caller = plat::GetCurrentThreadId();
  explicit Work(size_t n) : runs(n) {}
};

// A helper's index is slow, so a helper is still inside it when the caller's share is done.
void SlowIndex(void* context, size_t i) {
  auto& w = *static_cast<Work*>(context);
  if (plat::GetCurrentThreadId() != w.caller) plat::Sleep(100);
  w.runs[i].fetch_add(1);
  w.finished.fetch_add(1);
}

TEST(ParallelForTest, EveryIndexRunsOnceAndHelpersHaveEndedWhenItReturns) {
  struct Case {
    size_t count;
    unsigned threads;
    uint64_t failedJoins;  // waits of the join that fail (ERROR_INVALID_HANDLE)
  };
  const Case cases[] = {{0, 4, 0}, {1, 4, 0}, {7, 4, 0}, {7, 1, 0}, {4, 4, 1}, {8, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " indices, " << c.threads << " threads, "
                                    << c.failedJoins << " failed joins");
    Work w(c.count);
    if (c.failedJoins == 0) {
      plat::ParallelFor(c.count, c.threads, &SlowIndex, &w);
    } else {
      plat::fault::ScopedFault fail("WaitForSingleObject", ERROR_INVALID_HANDLE, 0,
                                    c.failedJoins);
      plat::ParallelFor(c.count, c.threads, &SlowIndex, &w);
      EXPECT_EQ(c.failedJoins, fail.Fired());
    }
    EXPECT_EQ(static_cast<int>(c.count), w.finished.load());
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(1, w.runs[i].load()) << "index " << i;
  }
}

}  // namespace
