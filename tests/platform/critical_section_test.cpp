#include "platform/critical_section.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(CriticalSection, IsRecursiveForItsHolderAndExcludesOthers) {
  plat::CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  EXPECT_TRUE(cs.IsHeldByCurrentThread());
  bool otherGot = true;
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
