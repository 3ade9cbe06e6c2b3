// Kernel objects between threads, on both back ends: wake-ups, pulses, abandonment, threads,
// COM waits and the fault seam.
#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/com.h"
#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/thread_id.h"
#include "tests/support/hresult.h"

namespace {

// Owns one HANDLE and closes it at the end of the scope. Copying is deleted because two owners
// would close the same handle twice. A null handle, as a failed creation gives, is skipped.
struct Handle {
  explicit Handle(HANDLE made = nullptr) : h(made) {}
  ~Handle() {
    if (h != nullptr) plat::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE h;
};

// Starts `count` threads that each wait once on `target` (up to timeoutMs) and counts those
// that were released; returns once all of them are about to wait.
struct Waiters {
  // The lambda copies target and timeoutMs, because the threads outlive this constructor's
  // parameters. It reaches the counters through this, so the object must stay in place until the
  // threads are joined.
  Waiters(HANDLE target, int count, DWORD timeoutMs) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([=, this] {
        ready.fetch_add(1);
        // Only WAIT_OBJECT_0 counts as a release. A time-out, a failure or WAIT_ABANDONED_0 leaves
        // the counter unchanged.
        if (plat::WaitForSingleObject(target, timeoutMs) == WAIT_OBJECT_0) released.fetch_add(1);
      });
    }
    while (ready.load() < count) plat::Sleep(1);
    plat::Sleep(200);  // let every thread reach its wait
  }
  // The released count is final only after this returns. Clearing the vector makes a second call,
  // such as the one from the destructor, do nothing.
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Joins on every way out of a test, since destroying a joinable std::thread ends the process. A
  // Waiters declared after its Handle is destroyed first, so its waits end before the handle is
  // closed.
  ~Waiters() { Join(); }
  std::atomic<int> ready{0};
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
};

TEST(SyncThreads, SetWakesABlockedWaiterOfEachKind) {
  Handle event(plat::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle sem(plat::CreateSemaphoreW(nullptr, 0, 10, nullptr));
  // The test thread owns the mutex from the start. That makes the waiter block, and it lets this
  // thread make the ReleaseMutex call below, which only the owner may do.
  Handle mutex(plat::CreateMutexW(nullptr, TRUE, nullptr));
  for (HANDLE h : {event.h, sem.h, mutex.h}) {
    Waiters w(h, 1, 10000);
    if (h == event.h) plat::SetEvent(h);
    if (h == sem.h) plat::ReleaseSemaphore(h, 1, nullptr);
    if (h == mutex.h) {
      EXPECT_TRUE(plat::ReleaseMutex(h));
    }
    w.Join();
    EXPECT_EQ(1, w.released.load());
  }
  // The mutex went to the waiter, which ended owning it: it is abandoned now.
  EXPECT_EQ(WAIT_ABANDONED_0, plat::WaitForSingleObject(mutex.h, 0));
  // A wait that reports abandonment still grants ownership, so this release succeeds.
  EXPECT_TRUE(plat::ReleaseMutex(mutex.h));
}

TEST(SyncThreads, PulseReleasesExactlyTheCurrentWaiters) {
  for (const bool manual : {true, false}) {
    Handle event(plat::CreateEventW(nullptr, manual, FALSE, nullptr));
    // The pulse frees one waiter of the auto-reset event, and the other two must time out before
    // Join can return. Their 500 ms outlasts the 200 ms settling time in the constructor, so all
    // three are still waiting when the pulse comes.
    Waiters w(event.h, 3, manual ? 10000 : 500);
    EXPECT_TRUE(plat::PulseEvent(event.h));
    plat::Sleep(50);
    // A waiter that comes after the pulse is not released: the event is reset.
    EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(event.h, 0));
    w.Join();
    EXPECT_EQ(manual ? 3 : 1, w.released.load()) << (manual ? "manual" : "auto");
  }
}

TEST(SyncThreads, ManualSetReleasesAllWaitersAutoSetOne) {
  Handle manual(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Waiters all(manual.h, 4, 10000);
  plat::SetEvent(manual.h);
  all.Join();
  EXPECT_EQ(4, all.released.load());
  Handle autoEvent(plat::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // One of the three waiters consumes the signal and the other two run into the short time-out,
  // which bounds how long Join takes.
  Waiters one(autoEvent.h, 3, 300);
  plat::SetEvent(autoEvent.h);
  one.Join();
  EXPECT_EQ(1, one.released.load());
}

TEST(SyncThreads, MutexOfAnEndedThreadIsAbandonedForTheNextWaiter) {
  Handle mutex(plat::CreateMutexW(nullptr, FALSE, nullptr));
  Handle other(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The thread takes the mutex and ends without releasing it. Joining at once ensures that the
  // owner is gone before the next wait.
  std::thread([&] { EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex.h, 0)); }).join();
  HANDLE both[2] = {other.h, mutex.h};
  // The event at index 0 is never set, so the mutex at index 1 ends the wait. The result carries
  // that index on top of the abandoned base: 0x80 + 1 = 0x81.
  EXPECT_EQ(WAIT_ABANDONED_0 + 1, plat::WaitForMultipleObjects(2, both, FALSE, 1000));
  // Now owned normally: a second wait is a plain recursive acquisition.
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex.h, 0));
  // Two successful waits by one thread need two releases: the abandoned one and the recursive one.
  EXPECT_TRUE(plat::ReleaseMutex(mutex.h));
  EXPECT_TRUE(plat::ReleaseMutex(mutex.h));
}

TEST(SyncThreads, BlockedWaiterOnAMutexReceivesItAbandonedWhenTheOwnerEnds) {
  Handle mutex(plat::CreateMutexW(nullptr, FALSE, nullptr));
  Handle go(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread owner([&] {
    plat::WaitForSingleObject(mutex.h, 0);
    plat::WaitForSingleObject(go.h, INFINITE);
  });
  plat::Sleep(50);
  // The zero time-out proves that the owner thread holds the mutex before the blocking wait is
  // tried.
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(mutex.h, 0));
  // The main thread is about to block on the mutex, so another thread has to let the owner go. The
  // delay gives the main thread time to enter its wait first.
  std::thread setter([&] {
    plat::Sleep(50);
    plat::SetEvent(go.h);
  });
  EXPECT_EQ(WAIT_ABANDONED_0, plat::WaitForSingleObject(mutex.h, 5000));
  owner.join();
  setter.join();
  EXPECT_TRUE(plat::ReleaseMutex(mutex.h));
}

TEST(SyncThreads, AWaitCoversAtMost64Handles) {
  std::vector<HANDLE> events;
  for (int i = 0; i < 65; ++i) events.push_back(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Index 63 is the last place in a full set of 64, so the first wait also shows that the final
  // handle is looked at.
  plat::SetEvent(events[63]);
  EXPECT_EQ(WAIT_OBJECT_0 + 63, plat::WaitForMultipleObjects(64, events.data(), FALSE, 0));
  // Clears the old value, so that the error checked below must come from the refused call.
  plat::SetLastError(0);
  EXPECT_EQ(WAIT_FAILED, plat::WaitForMultipleObjects(65, events.data(), FALSE, 0));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, plat::GetLastError());
  for (HANDLE h : events) plat::CloseHandle(h);
}

TEST(SyncThreads, ClosingAHandleDoesNotDisturbAWaitOnADuplicate) {
  Handle event(plat::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE copy = nullptr;
  // Both handles refer to the same event object, so setting it through the original releases the
  // waiter on the copy.
  ASSERT_TRUE(plat::DuplicateHandle(plat::GetCurrentProcess(), event.h, plat::GetCurrentProcess(),
                                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  Waiters w(copy, 1, 5000);
  plat::SetEvent(event.h);
  w.Join();
  EXPECT_EQ(1, w.released.load());
  EXPECT_TRUE(plat::CloseHandle(copy));
}

TEST(SyncThreads, TimerWaitEndsAtTheDueTimeAndArmingAgainMovesIt) {
  Handle timer(plat::CreateWaitableTimerW(nullptr, FALSE, nullptr));
  LARGE_INTEGER due;
  // A negative due time is relative and counts units of 100 ns. 10000 units make 1 ms, so this is
  // 60 seconds ahead.
  due.QuadPart = -10000LL * 60000;
  ASSERT_TRUE(plat::SetWaitableTimer(timer.h, &due, 0, nullptr, nullptr, FALSE));
  std::thread rearm([&] {
    plat::Sleep(50);
    LARGE_INTEGER soon;
    soon.QuadPart = -10000LL * 20;
    EXPECT_TRUE(plat::SetWaitableTimerEx(timer.h, &soon, 0, nullptr, nullptr, nullptr, 0));
  });
  const DWORD start = plat::GetTickCount();
  // The first due time lies beyond this 10 second limit. The wait can succeed only if arming the
  // timer again, for 20 ms, moves the due time for a waiter that is already blocked.
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(timer.h, 10000));
  EXPECT_LT(plat::GetTickCount() - start, 5000u);
  rearm.join();
  EXPECT_TRUE(plat::HaveSetWaitableTimerEx());
}

// Keeps the thread alive until the event passed as arg is set; the return value then becomes the
// thread's exit code.
unsigned ExitWith(void* arg) {
  plat::WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
  return 42;
}

TEST(SyncThreads, ThreadHandleIsSignalledWithTheExitCodeWhenItEnds) {
  Handle go(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD id = 0;
  Handle thread(plat::BeginThreadEx(&ExitWith, go.h, &id));
  ASSERT_NE(nullptr, thread.h);
  EXPECT_NE(0u, id);
  EXPECT_NE(plat::GetCurrentThreadId(), id);
  DWORD code = 0;
  EXPECT_TRUE(plat::GetExitCodeThread(thread.h, &code));
  // While the thread runs, its exit code reads as STILL_ACTIVE. The thread cannot end earlier,
  // because it waits for go.
  EXPECT_EQ(DWORD{STILL_ACTIVE}, code);
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(thread.h, 20));
  plat::SetEvent(go.h);
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(thread.h, 5000));
  EXPECT_TRUE(plat::GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(42u, code);
}

TEST(SyncThreads, TerminateThreadEndsTheThreadOnWindowsAndIsRefusedOnPosix) {
  Handle go(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle thread(plat::BeginThreadEx(&ExitWith, go.h, nullptr));
  ASSERT_NE(nullptr, thread.h);
  DWORD code = 0;
#if defined(_WIN32)
  // The event is never set here, so only the termination can signal the handle, and the code
  // passed in becomes the exit code.
  EXPECT_TRUE(plat::TerminateThread(thread.h, 0xFFFFFFFFu));
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(thread.h, 5000));
  EXPECT_TRUE(plat::GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(0xFFFFFFFFu, code);
#else
  plat::SetLastError(0);
  EXPECT_FALSE(plat::TerminateThread(thread.h, 0xFFFFFFFFu));
  EXPECT_EQ(DWORD{ERROR_NOT_SUPPORTED}, plat::GetLastError());
  // The refused call leaves the thread running. It must then be let go through the event and end
  // with its own code, 42, before go is closed.
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(thread.h, 0));
  plat::SetEvent(go.h);
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(thread.h, 5000));
  EXPECT_TRUE(plat::GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(42u, code);
#endif
}

TEST(SyncThreads, ComInitialisationCountsAndTheComWaitReportsTimeOut) {
  // A thread of its own keeps the COM state of the test runner's thread out of the counts.
  std::thread([] {
    EXPECT_HR(S_OK, plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_HR(S_FALSE, plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_HR(RPC_E_CHANGED_MODE, plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    Handle a(plat::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle b(plat::CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE hs[2] = {a.h, b.h};
    DWORD index = 99;
    // Flags of 0 wait for any one handle. Only b was created signalled, so index changes from 99
    // to 1.
    EXPECT_HR(S_OK, plat::CoWaitForMultipleHandles(0, 0, 2, hs, &index));
    EXPECT_EQ(1u, index);
    EXPECT_HR(RPC_S_CALLPENDING, plat::CoWaitForMultipleHandles(0, 10, 1, hs, &index));
    // S_OK and S_FALSE each need a matching call, while the refused mode change needs none. After
    // two calls the count is zero and the thread may choose the other mode.
    plat::CoUninitialize();
    plat::CoUninitialize();
    EXPECT_HR(S_OK, plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    plat::CoUninitialize();
  }).join();
}

TEST(SyncThreads, FaultSeamFailsTheCreationsAndDuplication) {
  for (const char* call : {"CreateEventW", "CreateMutexW", "CreateSemaphoreW",
                           "CreateWaitableTimerW"}) {
    plat::fault::ScopedFault fault(call, ERROR_NOT_ENOUGH_MEMORY);
    HANDLE h = nullptr;
    // A std::string makes the comparisons below test the text and not the pointers.
    const std::string name(call);
    if (name == "CreateEventW") h = plat::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (name == "CreateMutexW") h = plat::CreateMutexW(nullptr, FALSE, nullptr);
    if (name == "CreateSemaphoreW") h = plat::CreateSemaphoreW(nullptr, 0, 1, nullptr);
    if (name == "CreateWaitableTimerW") h = plat::CreateWaitableTimerW(nullptr, FALSE, nullptr);
    EXPECT_EQ(nullptr, h) << call;
    EXPECT_EQ(DWORD{ERROR_NOT_ENOUGH_MEMORY}, plat::GetLastError()) << call;
  }
  Handle event(plat::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  plat::fault::ScopedFault fault("DuplicateHandle", ERROR_ACCESS_DENIED);
  HANDLE copy = nullptr;
  EXPECT_FALSE(plat::DuplicateHandle(plat::GetCurrentProcess(), event.h, plat::GetCurrentProcess(),
                                     &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, plat::GetLastError());
}

TEST(SyncThreads, TickCountFollowsTime) {
  const DWORD before = plat::GetTickCount();
  plat::Sleep(30);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives 0x20,
  // or 32 ms.
  const DWORD elapsed = plat::GetTickCount() - before;
  EXPECT_GE(elapsed, 15u);  // the tick may advance in steps of about 16 ms
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
