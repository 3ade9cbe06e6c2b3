// POSIX back end: the shared segment of named objects survives what other processes may do
// to it: records overwritten with garbage, and a process dying while it holds the segment lock.
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "platform/posix/named_objects.h"
#include "platform/posix/root.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/child_process.h"

namespace {

// Writes garbage over the segment's records from a forked child: a process that closes a
// descriptor of the segment file drops its own byte-range locks, so this one must not.
void Scribble(std::mt19937& random, size_t begin, size_t end) {
  std::vector<char> bytes(end - begin);
  for (char& b : bytes) b = static_cast<char>(random());
  // Leave some records alone in places, so that garbage and live records meet.
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::fstream file(plat::posix::MachineRoot() + "/kernel/objects",
                      std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) ::_exit(1);
    file.seekp(static_cast<std::streamoff>(begin));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    ::_exit(file.fail() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Overwrites the result word of every pending wait in the segment and wakes it; returns how
// many waits it reached.
int ForgeResults(uint32_t forged) {
  int reached = 0;
  for (int i = 0; i < plat::posix::named::kWaiterRecords; ++i) {
    uint32_t expected = plat::posix::named::kPending;
    if (plat::posix::named::ResultWord(i)->compare_exchange_strong(expected, forged)) {
      plat::posix::named::WakeAll(plat::posix::named::WakeWord(i), true);
      ++reached;
    }
  }
  return reached;
}

// Runs before the garbage test below, which leaves the waiter records unusable.
TEST(NamedSegment, AWaitResultOutOfRangeInTheSegmentFailsTheWait) {
  HANDLE named = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivSeg_Forged");
  HANDLE local = plat::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(named && local);
  // Neither an index beyond the wait's handles nor an abandoned event nor a time-out of a wait
  // without one can be a result.
  const uint32_t forgeries[] = {WAIT_OBJECT_0 + 40, WAIT_ABANDONED_0 + 1, WAIT_ABANDONED_0 + 7,
                                WAIT_TIMEOUT, 0x12345678u};
  for (const uint32_t forged : forgeries) {
    DWORD result = 0;
    DWORD error = 0;
    std::thread waiter([&] {
      HANDLE both[2] = {local, named};
      result = plat::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      error = plat::GetLastError();
    });
    int reached = 0;
    for (int attempt = 0; attempt < 500 && reached == 0; ++attempt) {
      plat::Sleep(2);
      reached = ForgeResults(forged);
    }
    waiter.join();
    EXPECT_EQ(1, reached) << forged;
    EXPECT_EQ(WAIT_FAILED, result) << forged;
    EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, error) << forged;
  }
  plat::CloseHandle(local);
  plat::CloseHandle(named);
}

TEST(NamedSegment, GarbageInTheSharedRecordsFailsOrRepairsCallsButNeverCrashes) {
  HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivSeg_Evt");
  HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, u"Global\\KivSeg_Mut");
  HANDLE sem = plat::CreateSemaphoreW(nullptr, 1, 5, u"Global\\KivSeg_Sem");
  HANDLE local = plat::CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_TRUE(event && mutex && sem && local);
  size_t begin = 0;
  size_t end = 0;
  plat::posix::named::TablesRange(&begin, &end);
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    Scribble(random, begin, end);
    plat::SetEvent(event);
    plat::PulseEvent(event);
    plat::ResetEvent(event);
    LONG previous = 0;
    plat::ReleaseSemaphore(sem, 1, &previous);
    HANDLE all[4] = {local, event, mutex, sem};
    const DWORD r = plat::WaitForMultipleObjects(4, all, FALSE, 20);
    EXPECT_TRUE(r < 4 || (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + 4) ||
                r == WAIT_TIMEOUT || r == WAIT_FAILED)
        << r;
    if (plat::WaitForSingleObject(mutex, 20) != WAIT_FAILED) plat::ReleaseMutex(mutex);
    const std::u16string name = u"Global\\KivSeg_New" + std::u16string(1, u'A' + round);
    HANDLE fresh = plat::CreateEventW(nullptr, FALSE, TRUE, name.c_str());
    if (fresh != nullptr) {
      plat::WaitForSingleObject(fresh, 0);
      plat::CloseHandle(fresh);
    }
    plat::SetEvent(local);
  }
  // Private objects are not in the segment: they still work exactly.
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(local, 0));
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(local, 0));
  for (HANDLE h : {event, mutex, sem, local}) plat::CloseHandle(h);
}

TEST(NamedSegment, AProcessDyingWithTheSegmentLockHeldDoesNotBlockTheOthers) {
  HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivSeg_Locked");
  ASSERT_NE(nullptr, event);
  kivtest::ChildProcess child({"die-locked", "Global\\KivSeg_Locked"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(0, child.Wait(20000));  // it set the event, then died holding the lock
  // Even a wait with no time-out sees it signalled: the dead holder's word is replaced first.
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(event, 0));
  EXPECT_TRUE(plat::ResetEvent(event));
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(event, 0));
  HANDLE other = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivSeg_Locked");
  EXPECT_EQ(DWORD{ERROR_ALREADY_EXISTS}, plat::GetLastError());
  plat::CloseHandle(other);
  plat::CloseHandle(event);
}

bool AwaitReady(HANDLE ready, int count) {
  for (int i = 0; i < count; ++i) {
    if (plat::WaitForSingleObject(ready, 20000) != WAIT_OBJECT_0) return false;
  }
  return true;
}

uint32_t WaitersOn(const std::u16string& name) {
  if (!plat::posix::named::Lock()) return 0;
  const uint32_t n = plat::posix::named::WaitersOn(name.data(), name.size());
  plat::posix::named::Unlock();
  return n;
}

// More processes than the old 64 slots, and one process with many blocked waits beside them.
TEST(NamedSegment, ManyProcessesAndManyWaitsOfOneProcessAllGetThrough) {
  const std::u16string name = u"Global\\KivCap_Go";
  HANDLE go = plat::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivCap_Ready");
  ASSERT_TRUE(go && ready);
  constexpr int kThreads = 300;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (plat::WaitForSingleObject(go, 30000) == WAIT_OBJECT_0) ++woken;
    });
  }
  for (int i = 0; i < 5000 && WaitersOn(name) < kThreads; ++i) plat::Sleep(2);
  EXPECT_EQ(uint32_t{kThreads}, WaitersOn(name));
  constexpr int kChildren = 72;
  std::vector<std::unique_ptr<kivtest::ChildProcess>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<kivtest::ChildProcess>(
        std::vector<std::string>{"wait", "Global\\KivCap_Go", "Global\\KivCap_Ready", "30000"}));
  }
  ASSERT_TRUE(AwaitReady(ready, kChildren));
  for (int i = 0; i < 5000 && WaitersOn(name) < kThreads + kChildren; ++i) plat::Sleep(2);
  EXPECT_EQ(uint32_t{kThreads + kChildren}, WaitersOn(name));
  ASSERT_TRUE(plat::SetEvent(go));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads, woken.load());
  for (auto& child : children) EXPECT_EQ(0, child->Wait(30000));
  plat::CloseHandle(ready);
  plat::CloseHandle(go);
}

// The objects a killed process still held are taken back before a create fails for want of
// room.
TEST(NamedSegment, ObjectsLeftByADeadProcessAreReclaimedWhenTheTableIsFull) {
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivFill_Ready");
  ASSERT_NE(nullptr, ready);
  const int left = plat::posix::named::kObjectRecords - 24;
  {
    kivtest::ChildProcess filler({"fill", "Global\\KivFill_Dead", std::to_string(left),
                                  "Global\\KivFill_Ready"});
    ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
    filler.Kill();
  }
  std::vector<HANDLE> made;
  for (int i = 0; i < plat::posix::named::kObjectRecords; ++i) {
    const std::u16string name = u"Global\\KivFill_Live" + std::u16string(1, u'A' + i % 26) +
                                std::u16string(1, u'A' + i / 26 % 26) +
                                std::u16string(1, u'A' + i / 676);
    HANDLE h = plat::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (h == nullptr) {
      EXPECT_EQ(DWORD{ERROR_NO_SYSTEM_RESOURCES}, plat::GetLastError());
      break;
    }
    made.push_back(h);
  }
  // Every record but those this program holds open itself.
  EXPECT_GE(made.size(), size_t(plat::posix::named::kObjectRecords - 16));
  for (HANDLE h : made) plat::CloseHandle(h);
  plat::CloseHandle(ready);
}

// A signaller ended at each step of a hand-off: the blocked waiter of this process must get
// the object exactly once, with the acquisition recorded, as if the signal had completed.
struct KillCase {
  const char* point;
  const char* kind;
};

class HandoffCutByAKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(HandoffCutByAKill, IsCompletedByRepair) {
  const KillCase& c = GetParam();
  const std::string kind = c.kind;
  const std::string name = std::string("Global\\KivKill_") + c.point + "_" + c.kind;
  const std::u16string wide(name.begin(), name.end());
  HANDLE h = kind == "mutex"       ? plat::CreateMutexW(nullptr, FALSE, wide.c_str())
             : kind == "semaphore" ? plat::CreateSemaphoreW(nullptr, 0, 10, wide.c_str())
                                   : plat::CreateEventW(nullptr, kind == "pulse", FALSE, wide.c_str());
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivKill_Ready");
  ASSERT_TRUE(h && ready);
  kivtest::ChildProcess signaller({"kill-at", c.point, c.kind, name, "Global\\KivKill_Ready"});
  ASSERT_TRUE(signaller.Started());
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(h, 10000));
  EXPECT_EQ(plat::posix::named::kKilledAtPoint, signaller.Wait(20000));
  if (kind == "mutex") {
    // Owned here and nowhere else: another process cannot take it, and the release works.
    kivtest::ChildProcess third({"trymutex", name});
    EXPECT_EQ(1, third.Wait(20000));
    EXPECT_TRUE(plat::ReleaseMutex(h)) << plat::GetLastError();
    kivtest::ChildProcess fourth({"trymutex", name});
    EXPECT_EQ(0, fourth.Wait(20000));
  } else if (kind == "semaphore") {
    LONG previous = -1;
    EXPECT_TRUE(plat::ReleaseSemaphore(h, 1, &previous));
    EXPECT_EQ(0, previous);
  } else {
    EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(h, 0));  // consumed, or the pulse ended
  }
  plat::CloseHandle(ready);
  plat::CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Points, HandoffCutByAKill,
    ::testing::Values(KillCase{"NamedHandoffChosen", "event"}, KillCase{"NamedHandoffResult", "event"},
                      KillCase{"NamedHandoffRecorded", "event"},
                      KillCase{"NamedHandoffChosen", "mutex"}, KillCase{"NamedHandoffResult", "mutex"},
                      KillCase{"NamedHandoffRecorded", "mutex"},
                      KillCase{"NamedHandoffResult", "semaphore"},
                      KillCase{"NamedHandoffRecorded", "semaphore"},
                      KillCase{"NamedHandoffResult", "pulse"},
                      KillCase{"NamedPulseSatisfied", "pulse"}),
    [](const ::testing::TestParamInfo<KillCase>& param) {
      return std::string(param.param.point) + "_" + param.param.kind;
    });

}  // namespace
#endif
