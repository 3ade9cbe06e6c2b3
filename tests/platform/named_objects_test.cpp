// Named kernel objects shared with real child processes (tests/support/kernel_child.cpp).
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/named_waits.h"

namespace {

using kivtest::ChildProcess;

struct Named {
  Named(HANDLE made) : h(made) {}
  ~Named() {
    if (h != nullptr) plat::CloseHandle(h);
  }
  HANDLE h;
};

// Waits for `count` children to report ready on the named semaphore.
bool AwaitReady(HANDLE ready, int count) {
  for (int i = 0; i < count; ++i) {
    if (plat::WaitForSingleObject(ready, 20000) != WAIT_OBJECT_0) return false;
  }
  return true;
}

TEST(NamedObjects, APulseWakesExactlyTheOtherProcessesCurrentWaiters) {
  Named event(plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivXp_Pulse"));
  Named ready(plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivXp_PulseReady"));
  ASSERT_NE(nullptr, event.h);
  ChildProcess a({"wait", "Global\\KivXp_Pulse", "Global\\KivXp_PulseReady", "20000"});
  ChildProcess b({"wait", "Global\\KivXp_Pulse", "Global\\KivXp_PulseReady", "20000"});
  ASSERT_TRUE(a.Started() && b.Started());
  ASSERT_TRUE(AwaitReady(ready.h, 2));
  plat::Sleep(500);  // both are in their wait
  ASSERT_TRUE(plat::PulseEvent(event.h));
  EXPECT_EQ(0, a.Wait(20000));
  EXPECT_EQ(0, b.Wait(20000));
  // A waiter that comes after the pulse finds the event reset.
  ChildProcess late({"wait", "Global\\KivXp_Pulse", "Global\\KivXp_PulseReady", "300"});
  ASSERT_TRUE(AwaitReady(ready.h, 1));
  EXPECT_EQ(1, late.Wait(20000));
}

TEST(NamedObjects, AMutexHeldByAKilledProcessIsReceivedAsAbandoned) {
  Named mutex(plat::CreateMutexW(nullptr, FALSE, u"Global\\KivXp_Mutex"));
  Named ready(plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivXp_MutexReady"));
  ChildProcess holder({"hold", "Global\\KivXp_Mutex", "Global\\KivXp_MutexReady"});
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(AwaitReady(ready.h, 1));
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(mutex.h, 0));
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] {
    HANDLE both[2] = {ready.h, mutex.h};
    result.store(plat::WaitForMultipleObjects(2, both, FALSE, 20000));
    if (result.load() == WAIT_ABANDONED_0 + 1) plat::ReleaseMutex(mutex.h);
  });
  plat::Sleep(100);  // the waiter is blocked on the mutex
  holder.Kill();
  waiter.join();
  EXPECT_EQ(WAIT_ABANDONED_0 + 1, result.load());
  // Released by the waiter: a plain acquisition now.
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex.h, 0));
  EXPECT_TRUE(plat::ReleaseMutex(mutex.h));
}

TEST(NamedObjects, ASemaphoreCountsUnitsAcrossProcesses) {
  Named sem(plat::CreateSemaphoreW(nullptr, 1, 10, u"Global\\KivXp_Sem"));
  ChildProcess release({"release", "Global\\KivXp_Sem", "3"});
  EXPECT_EQ(1, release.Wait(20000));  // the previous count
  for (int i = 0; i < 4; ++i) EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(sem.h, 0));
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(sem.h, 0));
  ChildProcess take({"take", "Global\\KivXp_Sem", "20000"});
  plat::Sleep(200);
  LONG previous = -1;
  ASSERT_TRUE(plat::ReleaseSemaphore(sem.h, 1, &previous));
  EXPECT_EQ(0, previous);
  EXPECT_EQ(0, take.Wait(20000));
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(sem.h, 0));  // the child took the unit
  ChildProcess tooMany({"release", "Global\\KivXp_Sem", "11"});
  EXPECT_EQ(99, tooMany.Wait(20000));
}

TEST(NamedObjects, TwoProcessesOpeningOneNameShareTheObjectAndItsState) {
  Named event(plat::CreateEventW(nullptr, TRUE, TRUE, u"Global\\KivXp_Shared"));
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, plat::GetLastError());
  ChildProcess probe({"probe", "Global\\KivXp_Shared"});
  EXPECT_EQ(3, probe.Wait(20000));  // it existed, and was signalled
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(event.h, 0));  // the child reset it
  ChildProcess fresh({"probe", "Global\\KivXp_Unknown"});
  EXPECT_EQ(0, fresh.Wait(20000));  // a name nobody holds: created afresh, as asked
  // The child's handle went with it, and the object with its last handle.
  Named again(plat::CreateEventW(nullptr, TRUE, TRUE, u"Global\\KivXp_Unknown"));
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, plat::GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(again.h, 0));
}

TEST(NamedObjects, OneWaitCoversPrivateAndNamedObjectsSignalledFromAnotherProcess) {
  Named event(plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivXp_Mixed"));
  Named local(plat::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Named timer(plat::CreateWaitableTimerW(nullptr, FALSE, nullptr));
  LARGE_INTEGER due;
  due.QuadPart = -10000LL * 60000;
  ASSERT_TRUE(plat::SetWaitableTimer(timer.h, &due, 0, nullptr, nullptr, FALSE));
  ChildProcess setter({"set", "Global\\KivXp_Mixed", "100"});
  HANDLE all[3] = {local.h, timer.h, event.h};
  EXPECT_EQ(WAIT_OBJECT_0 + 2, plat::WaitForMultipleObjects(3, all, FALSE, 20000));
  EXPECT_EQ(0, setter.Wait(20000));
  // A private signal from this process ends the same kind of wait as well.
  ASSERT_TRUE(plat::ResetEvent(event.h));
  std::thread signaller([&] {
    plat::Sleep(50);
    plat::SetEvent(local.h);
  });
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForMultipleObjects(3, all, FALSE, 20000));
  signaller.join();
}

// A named mutex goes to its waiters in the order their waits began, child processes and
// threads of this process alike, each wait on the mutex and a private event together. A waiter
// that leaves (its private event set) holds up nobody behind it, and a thread that keeps asking
// in short waits, each ending in a time-out, overtakes none of them.
TEST(NamedObjects, AMutexGoesToItsWaitersInTheOrderTheirWaitsBegan) {
  const std::u16string name = u"Global\\KivXp_Queue";
  Named mutex(plat::CreateMutexW(nullptr, FALSE, name.c_str()));
  Named ready(plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivXp_QueueReady"));
  Named tickets(plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivXp_QueueTickets"));
  ASSERT_TRUE(mutex.h && ready.h && tickets.h);
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex.h, 0));
  // Even places: child processes; odd places: threads of this process; kLeaver leaves.
  constexpr int kWaiters = 7;
  constexpr int kLeaver = 3;
  constexpr int kLeft = -2;
  std::vector<std::unique_ptr<Named>> own;
  for (int i = 0; i < kWaiters; ++i) {
    own.push_back(std::make_unique<Named>(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  }
  std::vector<std::atomic<int>> turns(kWaiters + 1);
  for (auto& t : turns) t.store(-1);
  auto takeTurn = [&](int place) {
    LONG turn = -1;
    plat::ReleaseSemaphore(tickets.h, 1, &turn);
    turns[place].store(static_cast<int>(turn));
    plat::Sleep(20);
    EXPECT_TRUE(plat::ReleaseMutex(mutex.h));
  };
  std::vector<std::unique_ptr<ChildProcess>> children(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 2 == 0) {
      children[i] = std::make_unique<ChildProcess>(std::vector<std::string>{
          "queue", "Global\\KivXp_Queue", "Global\\KivXp_QueueReady", "Global\\KivXp_QueueTickets",
          "30000"});
      ASSERT_TRUE(children[i]->Started());
      ASSERT_TRUE(AwaitReady(ready.h, 1));
    } else {
      threads.emplace_back([&, i] {
        const HANDLE both[2] = {mutex.h, own[i]->h};
        const DWORD r = plat::WaitForMultipleObjects(2, both, FALSE, 30000);
        if (r == WAIT_OBJECT_0 + 1) turns[i].store(kLeft);
        if (r == WAIT_OBJECT_0) takeTurn(i);
      });
    }
    ASSERT_TRUE(kivtest::AwaitBlockedOn(name, static_cast<uint32_t>(i + 1)));
  }
  ASSERT_TRUE(plat::SetEvent(own[kLeaver]->h));
  for (int i = 0; i < 5000 && turns[kLeaver].load() != kLeft; ++i) plat::Sleep(2);
  ASSERT_EQ(kLeft, turns[kLeaver].load());
  threads.emplace_back([&] {
    for (int i = 0; i < 30000; ++i) {
      if (plat::WaitForSingleObject(mutex.h, 1) == WAIT_OBJECT_0) return takeTurn(kWaiters);
    }
  });
  plat::Sleep(20);  // the short waits have begun
  ASSERT_TRUE(plat::ReleaseMutex(mutex.h));
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWaiters; i += 2) turns[i].store(children[i]->Wait(30000));
  const std::vector<int> expected = {0, 1, 2, kLeft, 3, 4, 5, 6};
  for (int i = 0; i <= kWaiters; ++i) EXPECT_EQ(expected[i], turns[i].load()) << "place " << i;
}

}  // namespace
