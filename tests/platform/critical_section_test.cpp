/*
 * Exercises plat::CriticalSection from construction to contention. An injected fault makes
 * construction fail, which shows as an HRESULT where the caller passes one and as std::bad_alloc
 * where it does not. Then one thread takes the lock twice while helper threads probe it, and
 * finally four threads raise a shared counter under it.
 */
#include "platform/critical_section.h"

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"

namespace {

TEST(CriticalSection, OneThatCannotBeMadeReportsTheErrorsHresultOrThrows) {
  {
    plat::fault::ScopedFault fault("InitializeCriticalSectionAndSpinCount", ERROR_NOT_ENOUGH_MEMORY);
    HRESULT hr = S_OK;
    plat::CriticalSection failed(&hr);  // destroyed without having been made
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), hr);
  }
  {
    plat::fault::ScopedFault fault("InitializeCriticalSectionAndSpinCount", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(plat::CriticalSection thrown, std::bad_alloc);
  }
  HRESULT hr = E_FAIL;
  plat::CriticalSection made(&hr);
  EXPECT_EQ(S_OK, hr);
  ASSERT_TRUE(made.TryEnter());
  made.Leave();
}

TEST(CriticalSection, IsRecursiveForItsHolderAndExcludesOthers) {
  plat::CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  EXPECT_TRUE(cs.IsHeldByCurrentThread());
  bool otherGot = true;
  // Joining at once means the probe has finished before otherGot is read, so the flag needs no
  // lock.
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);
  cs.Leave();
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);  // still held once
  cs.Leave();
  EXPECT_FALSE(cs.IsHeldByCurrentThread());
  std::thread([&] {
    otherGot = cs.TryEnter();
    if (otherGot) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(CriticalSection, SerialisesIncrements) {
  plat::CriticalSection cs;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // The second lock needs recursion, and the plain counter needs exclusion: 4 threads times
        // 20000 gives 80000 if no increment is lost.
        plat::CriticalSectionLock outer(cs);
        plat::CriticalSectionLock inner(cs);
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(80000, counter);
}

}  // namespace
