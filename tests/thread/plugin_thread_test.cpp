#include "thread/plugin_thread.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/hresult.h"

namespace {

class FakeThread;
using Base = kiv::CPluginThread<FakeThread>;
using Item = Base::CProcessItem;

// Long enough for any worker here to end: the tests that do not time a stop use it.
constexpr DWORD kStopMs = 20000;
// What a posting to no running worker gives: HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID).
constexpr HRESULT kNoWorker = HRESULT(0x800705A4);

// A copy of the item's fields plus the worker's state at that moment; the item itself may be
// deleted as soon as ProcessItem returns.
struct Seen {
  int32_t code;
  uintptr_t context;
  int32_t sequence;
  DWORD threadId;
  DWORD lastTimerDelay;
  DWORD tick;
};

// Outlives the thread object, so that a worker abandoned or stopped late records safely.
struct Recorder {
  std::mutex lock;
  std::vector<Seen> seen;
  std::atomic<int> deleted{0};
  HANDLE arrived = plat::CreateEventW(nullptr, /*manualReset=*/FALSE, /*initialState=*/FALSE,
                                      nullptr);
  HANDLE gate = plat::CreateEventW(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE,
                                   nullptr);
  ~Recorder() {
    plat::CloseHandle(arrived);
    plat::CloseHandle(gate);
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
  std::vector<int32_t> Codes() {
    std::vector<int32_t> codes;
    for (const Seen& s : Snapshot()) codes.push_back(s.code);
    return codes;
  }
  // Waits until `count` items have been seen; false after timeoutMs.
  bool WaitForCount(size_t count, DWORD timeoutMs = 10000) {
    const DWORD start = plat::GetTickCount();
    while (Snapshot().size() < count) {
      if (plat::GetTickCount() - start > timeoutMs) return false;
      plat::WaitForSingleObject(arrived, 50);
    }
    return true;
  }
};

constexpr int32_t kBlock = 77;  // a posted item with this code blocks its worker on the gate

struct TrackedItem : Item {
  TrackedItem(int32_t itemCode, Recorder& r) : Item(itemCode), recorder(r) {}
  // Counting in the destructor lets a test tell items that were deleted from those left with the
  // caller.
  ~TrackedItem() override { recorder.deleted.fetch_add(1); }
  Recorder& recorder;
};

class FakeThread : public Base {
 public:
  explicit FakeThread(Recorder& r, DWORD period = kDefaultTimerPeriodMs) : recorder(r) {
    timerPeriod = period;
  }
  ~FakeThread() override {
    if (stopInDestructor) {
      RequestStop();
      Stop(kStopMs);
    }
  }
  bool ProcessItem(Item* item) override {
    Recorder& r = recorder;  // nothing of this object is touched after a block
    {
      std::lock_guard<std::mutex> g(r.lock);
      r.seen.push_back({item->code, item->contextValue, item->sequenceNumber,
                        plat::GetCurrentThreadId(), LastTimerDelay(), item->tickCount});
    }
    std::function<void(Item*)> hook;
    {
      std::lock_guard<std::mutex> g(r.lock);
      hook = onItem;
    }
    if (hook) hook(item);
    plat::SetEvent(r.arrived);
    if (item->code == kBlock) plat::WaitForSingleObject(r.gate, INFINITE);
    return false;
  }
  // A stop request that never reaches the worker, as when its wake-up is lost.
  bool RequestStop() override { return loseStopRequest.load() || Base::RequestStop(); }
  void OnThreadExit() override {
    if (blockInThreadExit.load()) plat::WaitForSingleObject(recorder.gate, INFINITE);
  }
  void OnItem(std::function<void(Item*)> hook) {
    std::lock_guard<std::mutex> g(recorder.lock);
    onItem = std::move(hook);
  }
  using Base::ThreadHandle;

  Recorder& recorder;
  bool stopInDestructor = true;
  std::atomic<bool> loseStopRequest{false};
  std::atomic<bool> blockInThreadExit{false};
  std::function<void(Item*)> onItem;
};

// Stop(timeoutMs) on a thread of its own; Returned() tells whether it came back within
// waitMs, which is far beyond the time-out given.
class StopOnAnotherThread {
 public:
  StopOnAnotherThread(FakeThread& t, DWORD timeoutMs)
      : done(plat::CreateEventW(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE,
                                nullptr)),
        stopper([this, &t, timeoutMs] {
          result.store(t.Stop(timeoutMs) ? 1 : 0);
          plat::SetEvent(done);
        }) {}
  ~StopOnAnotherThread() {
    stopper.join();
    plat::CloseHandle(done);
  }
  bool Returned(DWORD waitMs) { return plat::WaitForSingleObject(done, waitMs) == WAIT_OBJECT_0; }
  int Result() const { return result.load(); }

 private:
  // Members are initialised in this order, so the event and the result exist before the stopper
  // thread starts to use them. Moving `stopper` up would break that.
  HANDLE done;
  std::atomic<int> result{-1};
  std::thread stopper;
};

HANDLE NewEvent(bool manual) {
  return plat::CreateEventW(nullptr, manual, /*initialState=*/FALSE, nullptr);
}

TEST(PluginThread, PostingNeedsARunningWorkerThatWasNotAskedToStop) {
  Recorder r;
  FakeThread t(r);
  EXPECT_HR(E_POINTER, t.PostItem(nullptr, /*delayed=*/false, /*force=*/false));
  Item* item = new TrackedItem(5, r);
  EXPECT_HR(kNoWorker, t.PostItem(item, /*delayed=*/false, /*force=*/false));  // before Start
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(r.WaitForCount(1));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_FALSE(t.WaitForStop(0));
  EXPECT_TRUE(t.RequestStop());
  EXPECT_TRUE(t.WaitForStop(0));
  EXPECT_HR(E_ABORT, t.PostItem(item, /*delayed=*/false, /*force=*/false));
  ASSERT_TRUE(r.WaitForCount(2));  // the stop ends the worker: item -2
  EXPECT_TRUE(t.Stop(kStopMs));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_HR(kNoWorker, t.PostItem(item, /*delayed=*/false, /*force=*/true));  // forced, worker gone
  EXPECT_EQ(0, r.deleted.load());  // every refusal left the item with the caller
  delete item;
  EXPECT_EQ((std::vector<int32_t>{-1, -2}), r.Codes());
}

TEST(PluginThread, PostedItemsArriveInOrderWithTheirSequenceNumbersOnTheWorker) {
  Recorder r;
  FakeThread t(r);
  ASSERT_TRUE(t.Start(20000));
  for (int32_t code : {10, 11, 12}) {
    ASSERT_HR(S_OK, t.PostItem(new TrackedItem(code, r), /*delayed=*/false, /*force=*/false));
  }
  ASSERT_TRUE(r.WaitForCount(4));
  const auto seen = r.Snapshot();
  EXPECT_EQ(-1, seen[0].code);
  EXPECT_EQ(0, seen[0].sequence);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(9 + i, seen[i].code);
    EXPECT_EQ(i, seen[i].sequence);
    EXPECT_EQ(0u, seen[i].context);
  }
  for (const Seen& s : seen) EXPECT_EQ(t.ThreadId(), s.threadId);
  EXPECT_NE(plat::GetCurrentThreadId(), t.ThreadId());
  ASSERT_TRUE(t.Stop(kStopMs));
  EXPECT_EQ(3, r.deleted.load());  // ProcessItem returned false: the worker deleted them
}

TEST(PluginThread, StartKeepsARunningWorkerAndReplacesOneAskedToStop) {
  Recorder r;
  FakeThread t(r);
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(r.WaitForCount(1));
  const DWORD first = t.ThreadId();
  EXPECT_TRUE(t.Start(20000));
  EXPECT_EQ(first, t.ThreadId());
  ASSERT_HR(S_OK, t.PostItem(new Item(1), /*delayed=*/false, /*force=*/false));
  ASSERT_TRUE(r.WaitForCount(2));
  t.RequestStop();
  EXPECT_TRUE(t.Start(20000));  // waits for the old worker, begins a new one
  ASSERT_TRUE(r.WaitForCount(4));
  ASSERT_HR(S_OK, t.PostItem(new Item(2), /*delayed=*/false, /*force=*/false));
  ASSERT_TRUE(r.WaitForCount(5));
  const auto seen = r.Snapshot();
  EXPECT_EQ((std::vector<int32_t>{-1, 1, -2, -1, 2}), r.Codes());
  EXPECT_EQ(2, seen[4].sequence);  // numbering goes on across workers
  EXPECT_EQ(seen[2].threadId, first);
  EXPECT_EQ(seen[3].threadId, seen[4].threadId);
  EXPECT_TRUE(t.Stop(kStopMs));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.Stop(kStopMs));  // nothing to stop
}

TEST(PluginThread, WatchedHandlesYieldTheirNumberAndContext) {
  Recorder r;
  FakeThread t(r);
  HANDLE events[3] = {NewEvent(false), NewEvent(false), NewEvent(false)};
  const uintptr_t contexts[3] = {7, 8, 9};
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(t.SetWaitHandles(3, events, contexts));
  plat::SetEvent(events[1]);
  ASSERT_TRUE(r.WaitForCount(2));
  auto seen = r.Snapshot();
  // events[1] is the second handle, so its code is -3000 + 2 and its context is contexts[1]. Item
  // numbering covers postings only, hence sequence 0.
  EXPECT_EQ(-2998, seen[1].code);
  EXPECT_EQ(8u, seen[1].context);
  EXPECT_EQ(0, seen[1].sequence);
  ASSERT_TRUE(t.SetWaitHandles(3, events, nullptr));
  plat::SetEvent(events[2]);
  ASSERT_TRUE(r.WaitForCount(3));
  seen = r.Snapshot();
  EXPECT_EQ(-2997, seen[2].code);
  EXPECT_EQ(0u, seen[2].context);
  // A null array is refused for a count of two but accepted for zero, which clears the list; the
  // event set next must then go unnoticed.
  EXPECT_FALSE(t.SetWaitHandles(2, nullptr, nullptr));
  EXPECT_TRUE(t.SetWaitHandles(0, nullptr, nullptr));
  plat::SetEvent(events[0]);
  plat::Sleep(100);
  EXPECT_EQ(3u, r.Snapshot().size());
  for (HANDLE h : events) plat::CloseHandle(h);
}

TEST(PluginThread, TheThreadObjectWatchesItsOwnDuplicates) {
  Recorder r;
  FakeThread t(r);
  ASSERT_TRUE(t.Start(20000));
  HANDLE event = NewEvent(false);
  const uintptr_t context = 3;
  ASSERT_TRUE(t.SetWaitHandles(1, &event, &context));
  plat::CloseHandle(event);  // the caller keeps (and here drops) its own handle
  plat::Sleep(50);
  // Still only the opening -1: closing the caller's handle neither woke the worker nor ended it.
  EXPECT_EQ(1u, r.Snapshot().size());
  // A failed duplication leaves the watched list as it was.
  HANDLE other[2] = {NewEvent(false), NewEvent(false)};
  {
    plat::fault::ScopedFault fault("DuplicateHandle", ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_FALSE(t.SetWaitHandles(2, other, nullptr));
  }
  ASSERT_TRUE(t.SetWaitHandles(1, &other[0], &context));
  plat::SetEvent(other[0]);
  ASSERT_TRUE(r.WaitForCount(2));
  // The new list starts counting again at one, so other[0] is reported as -3000 + 1.
  EXPECT_EQ(-2999, r.Snapshot()[1].code);
  for (HANDLE h : other) plat::CloseHandle(h);
}

TEST(PluginThread, FiftyNineWatchedHandlesAreSeenTheSixtiethNever) {
  Recorder r;
  FakeThread t(r);
  std::vector<HANDLE> events;
  std::vector<uintptr_t> contexts;
  for (int i = 0; i < 60; ++i) {
    events.push_back(NewEvent(false));
    contexts.push_back(100 + i);
  }
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(t.SetWaitHandles(60, events.data(), contexts.data()));
  // events[59] is the sixtieth handle. Its signal must produce nothing, so the count stays at the
  // opening item.
  plat::SetEvent(events[59]);
  plat::Sleep(100);
  EXPECT_EQ(1u, r.Snapshot().size());
  plat::SetEvent(events[58]);
  ASSERT_TRUE(r.WaitForCount(2));
  // events[58] is handle number 59, giving -2941, and its context is 100 + 58 = 158.
  EXPECT_EQ(-3000 + 59, r.Snapshot()[1].code);
  EXPECT_EQ(158u, r.Snapshot()[1].context);
  // Fifty-nine: every one is reported, the last included.
  ASSERT_TRUE(t.SetWaitHandles(59, events.data(), contexts.data()));
  plat::SetEvent(events[0]);
  ASSERT_TRUE(r.WaitForCount(3));
  EXPECT_EQ(-2999, r.Snapshot()[2].code);
  EXPECT_EQ(100u, r.Snapshot()[2].context);
  for (HANDLE h : events) plat::CloseHandle(h);
}

TEST(PluginThread, AManualEventLeftSetYieldsAnItemOnEveryPass) {
  Recorder r;
  FakeThread t(r);
  HANDLE event = NewEvent(true);
  std::atomic<int> passes{0};
  t.OnItem([&](Item* item) {
    if (item->code == -2999 && passes.fetch_add(1) + 1 == 3) plat::ResetEvent(event);
  });
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(t.SetWaitHandles(1, &event, nullptr));
  plat::SetEvent(event);
  ASSERT_TRUE(r.WaitForCount(4));
  plat::Sleep(100);
  EXPECT_EQ(3, passes.load());
  EXPECT_EQ((std::vector<int32_t>{-1, -2999, -2999, -2999}), r.Codes());
  t.Stop(kStopMs);
  plat::CloseHandle(event);
}

TEST(PluginThread, AnAbandonedWatchedMutexYieldsTheAbandonedCode) {
  Recorder r;
  FakeThread t(r);
  HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE taken = NewEvent(true);
  HANDLE end = NewEvent(true);
  std::thread owner([&] {
    plat::WaitForSingleObject(mutex, 0);
    plat::SetEvent(taken);
    plat::WaitForSingleObject(end, INFINITE);
  });
  plat::WaitForSingleObject(taken, INFINITE);
  // The worker acquires the mutex through its wait: stop watching it from ProcessItem and
  // give it back there, on the worker that owns it.
  FakeThread* self = &t;
  t.OnItem([&, self](Item* item) {
    if (item->code <= -3000) {
      plat::ReleaseMutex(mutex);
      self->SetWaitHandles(0, nullptr, nullptr);
    }
  });
  ASSERT_TRUE(t.Start(20000));
  const uintptr_t context = 42;
  ASSERT_TRUE(t.SetWaitHandles(1, &mutex, &context));
  plat::SetEvent(end);
  owner.join();
  ASSERT_TRUE(r.WaitForCount(2));
  EXPECT_EQ(-3999, r.Snapshot()[1].code);
  EXPECT_EQ(42u, r.Snapshot()[1].context);
  t.Stop(kStopMs);
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex, 0));
  plat::ReleaseMutex(mutex);
  for (HANDLE h : {mutex, taken, end}) plat::CloseHandle(h);
}

TEST(PluginThread, ADelayedPostingWaitsOneTimerPeriod) {
  Recorder r;
  FakeThread t(r, 200);
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(r.WaitForCount(1));
  const DWORD posted = plat::GetTickCount();
  ASSERT_HR(S_OK, t.PostItem(new Item(3), /*delayed=*/true, /*force=*/false));
  plat::Sleep(50);
  EXPECT_EQ(1u, r.Snapshot().size());
  ASSERT_TRUE(r.WaitForCount(2));
  const DWORD waited = plat::GetTickCount() - posted;
  EXPECT_GE(waited, 180u);
  EXPECT_EQ(200u, r.Snapshot()[1].lastTimerDelay);
}

TEST(PluginThread, TheProductPeriodArmsTenSecondsAndAnEarlierDrainTakesTheDelayedItem) {
  Recorder r;
  FakeThread t(r);
  EXPECT_EQ(10000u, t.TimerPeriod());
  EXPECT_EQ(1000u, Base::TolerableDelay(10000));
  EXPECT_EQ(50u, Base::TolerableDelay(999));
  EXPECT_EQ(0u, Base::TolerableDelay(499));
  EXPECT_EQ(1000u, Base::TolerableDelay(60000));
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(r.WaitForCount(1));
  ASSERT_HR(S_OK, t.PostItem(new Item(20), /*delayed=*/true, /*force=*/false));
  ASSERT_HR(S_OK, t.PostItem(new Item(21), /*delayed=*/false, /*force=*/false));
  ASSERT_TRUE(r.WaitForCount(3, 5000));  // well before the ten seconds
  const auto seen = r.Snapshot();
  EXPECT_EQ(20, seen[1].code);
  EXPECT_EQ(21, seen[2].code);
  EXPECT_EQ(10000u, seen[1].lastTimerDelay);  // the delayed posting armed one period
}

TEST(PluginThread, ADrainLeavingItemsBehindArmsTheRetryForThreePeriods) {
  Recorder r;
  FakeThread t(r);
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(r.WaitForCount(1));
  ASSERT_HR(S_OK, t.PostItem(new Item(kBlock), /*delayed=*/false, /*force=*/false));
  ASSERT_TRUE(r.WaitForCount(2));
  // Posted while the drain that counted one item is busy: it leaves them behind.
  ASSERT_HR(S_OK, t.PostItem(new Item(31), /*delayed=*/false, /*force=*/false));
  ASSERT_HR(S_OK, t.PostItem(new Item(32), /*delayed=*/false, /*force=*/false));
  plat::SetEvent(r.gate);
  ASSERT_TRUE(r.WaitForCount(4, 5000));
  const auto seen = r.Snapshot();
  EXPECT_EQ(31, seen[2].code);
  EXPECT_EQ(32, seen[3].code);
  EXPECT_EQ(30000u, seen[2].lastTimerDelay);
}

TEST(PluginThread, AStopIsHonouredBetweenTheItemsOfADrain) {
  Recorder r;
  FakeThread t(r);
  FakeThread* self = &t;
  // Each item posts the next one: a steady stream that never empties the queue.
  t.OnItem([self](Item* item) {
    if (item->code >= 100 && item->code < 10000) {
      self->PostItem(new Item(item->code + 1), /*delayed=*/false, /*force=*/false);
    }
    if (item->code == 105) self->RequestStop();
  });
  ASSERT_TRUE(t.Start(20000));
  ASSERT_HR(S_OK, t.PostItem(new Item(100), /*delayed=*/false, /*force=*/false));
  ASSERT_TRUE(r.WaitForCount(8));
  ASSERT_TRUE(t.Stop(kStopMs));
  EXPECT_EQ((std::vector<int32_t>{-1, 100, 101, 102, 103, 104, 105, -2}), r.Codes());
}

TEST(PluginThread, AWorkerThatDoesNotEndInTimeIsGivenUpAndStopReportsFalse) {
  Recorder r;
  HANDLE thread = nullptr;
  {
    FakeThread t(r);
    ASSERT_TRUE(t.Start(20000));
    ASSERT_HR(S_OK, t.PostItem(new Item(kBlock), /*delayed=*/false, /*force=*/false));
    ASSERT_TRUE(r.WaitForCount(2));
    ASSERT_TRUE(plat::DuplicateHandle(plat::GetCurrentProcess(), t.ThreadHandle(),
                                      plat::GetCurrentProcess(), &thread, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS));
    EXPECT_FALSE(t.Stop(100));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(nullptr, t.ThreadHandle());
    // The thread object can start a fresh worker at once.
    ASSERT_TRUE(t.Start(20000));
    ASSERT_TRUE(r.WaitForCount(3));
    EXPECT_EQ(-1, r.Snapshot()[2].code);
    EXPECT_TRUE(t.Stop(kStopMs));
    // Destroyed while the given-up worker is still inside ProcessItem.
  }
  plat::SetEvent(r.gate);
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(thread, 10000));
  DWORD code = 0;
  ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
  EXPECT_EQ(0u, code);  // never terminated: ended by itself, without touching the destroyed object
  plat::CloseHandle(thread);
  // The given-up worker delivered nothing after its blocked item: -1, block, -1, -2.
  EXPECT_EQ((std::vector<int32_t>{-1, kBlock, -1, -2}), r.Codes());
}

TEST(PluginThread, AStopWhoseRequestNeverWakesTheWorkerReturnsAtItsTimeOut) {
  Recorder r;
  HANDLE thread = nullptr;
  {
    FakeThread t(r);
    ASSERT_TRUE(t.Start(20000));
    ASSERT_TRUE(r.WaitForCount(1));
    ASSERT_TRUE(plat::DuplicateHandle(plat::GetCurrentProcess(), t.ThreadHandle(),
                                      plat::GetCurrentProcess(), &thread, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS));
    t.loseStopRequest.store(true);  // the worker sleeps on in its wait
    {
      StopOnAnotherThread stop(t, 100);
      const bool returned = stop.Returned(10000);
      if (!returned) t.Base::RequestStop();  // let the stuck Stop finish
      ASSERT_TRUE(returned);
      EXPECT_EQ(0, stop.Result());
    }
    EXPECT_EQ(nullptr, t.ThreadHandle());
    EXPECT_EQ(0u, t.ThreadId());
    t.loseStopRequest.store(false);
    // Destroyed while the given-up worker sleeps in its wait.
  }
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(thread, 10000));
  DWORD code = 0;
  ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
  EXPECT_EQ(0u, code);  // woke up abandoned and ended without touching the destroyed object
  plat::CloseHandle(thread);
  EXPECT_EQ((std::vector<int32_t>{-1}), r.Codes());
}

// Never terminated, on either system: before, Windows ended the worker here with the queue lock
// held.
TEST(PluginThread, AStopThatTimesOutInOnThreadExitReturnsAndKeepsTheWorker) {
  Recorder r;
  FakeThread t(r);
  ASSERT_TRUE(t.Start(20000));
  ASSERT_TRUE(r.WaitForCount(1));
  t.blockInThreadExit.store(true);
  {
    StopOnAnotherThread stop(t, 100);
    const bool returned = stop.Returned(10000);
    plat::SetEvent(r.gate);  // let the stuck worker (and a stuck Stop) go on
    ASSERT_TRUE(returned);
    EXPECT_EQ(0, stop.Result());
  }
  // Kept, not forgotten: it still used the thread object when the time-out ran out.
  EXPECT_NE(nullptr, t.ThreadHandle());
  EXPECT_TRUE(t.Stop(kStopMs));
  EXPECT_EQ(nullptr, t.ThreadHandle());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ((std::vector<int32_t>{-1, -2}), r.Codes());
}

TEST(PluginThread, DestructionDeletesQueuedItemsUnprocessedAndWithholdsTheEndingItem) {
  Recorder r;
  std::thread opener;
  {
    FakeThread t(r);
    t.stopInDestructor = false;
    ASSERT_TRUE(t.Start(20000));
    ASSERT_HR(S_OK, t.PostItem(new TrackedItem(kBlock, r), /*delayed=*/false, /*force=*/false));
    ASSERT_TRUE(r.WaitForCount(2));
    ASSERT_HR(S_OK, t.PostItem(new TrackedItem(51, r), /*delayed=*/false, /*force=*/false));
    ASSERT_HR(S_OK, t.PostItem(new TrackedItem(52, r), /*delayed=*/true, /*force=*/false));
    opener = std::thread([&r] {
      plat::Sleep(100);
      plat::SetEvent(r.gate);
    });
  }
  opener.join();
  EXPECT_EQ((std::vector<int32_t>{-1, kBlock}), r.Codes());
  EXPECT_EQ(3, r.deleted.load());
}

TEST(PluginThread, ADerivedClassThatStopsFirstReceivesTheEndingItem) {
  Recorder r;
  {
    FakeThread t(r);
    ASSERT_TRUE(t.Start(20000));
    ASSERT_TRUE(r.WaitForCount(1));
  }
  // Reading the codes after the scope has closed means the destructor's Stop has already waited
  // for the worker.
  EXPECT_EQ((std::vector<int32_t>{-1, -2}), r.Codes());
}

TEST(PluginThread, StopCalledOnTheWorkerItselfOnlyRequestsIt) {
  Recorder r;
  FakeThread t(r);
  FakeThread* self = &t;
  std::atomic<int> stopResult{-1};
  t.OnItem([&, self](Item* item) {
    if (item->code == 9) stopResult.store(self->Stop(kStopMs) ? 1 : 0);
  });
  ASSERT_TRUE(t.Start(20000));
  ASSERT_HR(S_OK, t.PostItem(new Item(9), /*delayed=*/false, /*force=*/false));
  ASSERT_TRUE(r.WaitForCount(3));
  EXPECT_EQ(1, stopResult.load());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ((std::vector<int32_t>{-1, 9, -2}), r.Codes());
}

TEST(PluginThread, AWorkerThatCannotBeginLeavesStartFalse) {
  Recorder r;
  FakeThread t(r);
  {
    plat::fault::ScopedFault fault("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(t.Start(20000));
  }
  EXPECT_FALSE(t.IsRunning());
  Item item(1);
  EXPECT_HR(kNoWorker, t.PostItem(&item, /*delayed=*/false, /*force=*/false));
  EXPECT_TRUE(t.Start(20000));
  ASSERT_TRUE(r.WaitForCount(1));
}

TEST(PluginThread, AWorkerWithoutItsEventsEndsInAnOrderlyWay) {
  Recorder r;
  FakeThread t(r);
  {
    plat::fault::ScopedFault fault("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 0, 0);
    EXPECT_FALSE(t.Initialize());
    ASSERT_TRUE(t.Start(20000));  // the thread begins; its wait fails on the missing events
  }
  ASSERT_TRUE(r.WaitForCount(2));
  EXPECT_EQ((std::vector<int32_t>{-1, -2}), r.Codes());
  EXPECT_TRUE(t.Initialize());  // a later call makes the missing events
  EXPECT_TRUE(t.Stop(kStopMs));
}

}  // namespace
