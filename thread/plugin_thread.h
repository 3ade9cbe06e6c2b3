#pragma once
// CPluginThread<T>: the base of an object that owns one worker thread. The worker waits in
// one multi-object wait on five handles of its own (stop, arm-timer, timer, queue,
// handles-changed) and on up to 59 handles the derived class watches, and turns what it sees
// into CProcessItems for the derived class's ProcessItem. Other threads post items to a
// first-in-first-out queue, at once or after one timer period.
//
// Locks (plat::CriticalSection): thread lock (thread handle and id), events lock
// (Initialize), handle-list lock (watched handles, contexts, handles-changed flag), queue lock
// (queue, sequence counter; OnItemQueued/OnItemDequeued/OnThreadExit run under it). None is
// held while another is taken by this class, none while ProcessItem runs, and the worker never
// takes the thread lock, so a Stop that holds it while waiting cannot deadlock with the worker.
//
// Items: PostItem takes ownership only when it returns S_OK. The worker owns what it makes and
// what it takes from the queue; ProcessItem returning true keeps the item (the derived class
// deletes it), false lets the worker delete it. While the closing flag is set (destruction)
// the worker deletes items without calling ProcessItem.
//
// Stopping a worker that does not end in time: Windows terminates it (exit code 0xFFFFFFFF).
// Where threads cannot be terminated (POSIX), the worker is abandoned instead, provided it is
// inside ProcessItem: Stop returns false, the thread object forgets it, and the worker ends by
// itself when ProcessItem returns, without touching the thread object again (CWorkerControl).
// What ProcessItem itself touches after that is the derived class's affair. A worker that is
// in this class's own code is waited for.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <new>
#include <vector>

#include "platform/com.h"
#include "platform/critical_section.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/thread_id.h"
#include "platform/types.h"
#include "thread/plugin_handle.h"
#include "thread/worker_control.h"

namespace kiv {

template <typename T>
class CPluginThread {
 public:
  class CProcessItem {
   public:
    explicit CProcessItem(int32_t itemCode)
        : sequenceNumber(0), tickCount(plat::GetTickCount()), code(itemCode), contextValue(0) {}
    virtual ~CProcessItem() = default;

    int32_t sequenceNumber;  // 0 for worker-made items; the posting number otherwise
    DWORD tickCount;         // GetTickCount() at construction
    int32_t code;
    uintptr_t contextValue;  // the watched handle's context value, else 0
  };

  // Item codes made by the worker.
  static constexpr int32_t kStarted = -1;
  static constexpr int32_t kEnding = -2;
  static constexpr int32_t kIoCompletion = -3;
  static constexpr int32_t kSignalledBase = -3000;  // + n for watched handle n (1..59)
  static constexpr int32_t kAbandonedBase = -4000;
  static constexpr DWORD kFixedHandles = 5;
  static constexpr DWORD kMaxWatched = MAXIMUM_WAIT_OBJECTS - kFixedHandles;
  static constexpr DWORD kDefaultTimerPeriodMs = 10000;

  // The tolerable delay given to SetWaitableTimerEx for a timer period.
  static ULONG TolerableDelay(DWORD periodMs) {
    return std::min<ULONG>((periodMs / 500) * 50, 1000);
  }

  CPluginThread() = default;  // the critical sections throw std::bad_alloc when they cannot be made
  CPluginThread(const CPluginThread&) = delete;
  CPluginThread& operator=(const CPluginThread&) = delete;

  virtual ~CPluginThread() {
    closing.store(true);
    stopEvent.Set();
    {
      plat::CriticalSectionLock guard(queueLock);
      for (CProcessItem* item : queue) delete item;
      queue.clear();
    }
    CPluginThread::Stop(20000);
    {
      plat::CriticalSectionLock guard(threadLock);
      const HANDLE h = threadHandle.exchange(nullptr);
      if (h != nullptr) plat::CloseHandle(h);
      threadId.store(0);
      if (control != nullptr) control->Release();
      control = nullptr;
    }
    plat::CriticalSectionLock guard(handleListLock);
    for (HANDLE h : watched) plat::CloseHandle(h);
    watched.clear();
  }

  // Sets the stop event; true when it exists and SetEvent succeeded.
  virtual bool RequestStop() {
    return stopEvent.IsHeld() && plat::SetEvent(stopEvent.Handle()) != FALSE;
  }

  virtual bool Start(DWORD stopTimeoutMs) {
    Initialize();
    plat::CriticalSectionLock guard(threadLock);
    HANDLE h = threadHandle.load();
    if (h != nullptr) {
      if (stopEvent.IsHeld() && plat::WaitForSingleObject(stopEvent.Handle(), 0) == WAIT_OBJECT_0) {
        Stop(stopTimeoutMs);
      } else if (plat::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
        ForgetThread();
      }
    }
    stopEvent.Reset();
    if (threadHandle.load() == nullptr) BeginWorker();
    return threadHandle.load() != nullptr;
  }

  virtual bool Stop(DWORD timeoutMs) {
    RequestStop();
    bool result = true;
    plat::CriticalSectionLock guard(threadLock);
    HANDLE h = threadHandle.load();
    if (h == nullptr) return result;
    if (plat::GetCurrentThreadId() != threadId.load()) {
      DWORD index = 0;
      const DWORD flags = (timeoutMs != 0 && alertable) ? COWAIT_ALERTABLE : 0;
      const HRESULT hr = plat::CoWaitForMultipleHandles(flags, timeoutMs, 1, &h, &index);
      if (hr == RPC_S_CALLPENDING) {
        if (!plat::TerminateThread(h, 0xFFFFFFFFu)) AbandonWorker(h);
        threadId.store(0);
        result = false;
      }
    }
    threadHandle.store(nullptr);
    plat::CloseHandle(h);
    if (control != nullptr) control->Release();
    control = nullptr;
    return result;
  }

  // Takes no lock, so that the worker may ask while a Stop holds the thread lock.
  virtual bool IsRunning() {
    const HANDLE h = threadHandle.load();
    return h != nullptr && plat::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  }

  virtual bool ProcessItem(CProcessItem* item) = 0;
  virtual void OnItemQueued(CProcessItem*) {}
  virtual void OnItemDequeued(CProcessItem*) {}
  virtual void OnThreadExit() {}

  // Creates the internal events that do not exist yet; true when all four exist.
  bool Initialize() {
    if (initialized.load()) return true;
    plat::CriticalSectionLock guard(eventsLock);
    if (!stopEvent.IsHeld()) stopEvent.Create(nullptr, true, false);
    if (!handlesChangedEvent.IsHeld()) handlesChangedEvent.Create(nullptr, false, false);
    if (!queueEvent.IsHeld()) queueEvent.Create(nullptr, false, false);
    if (!armTimerEvent.IsHeld()) armTimerEvent.Create(nullptr, false, false);
    initialized.store(stopEvent.IsHeld() && handlesChangedEvent.IsHeld() &&
                      queueEvent.IsHeld() && armTimerEvent.IsHeld());
    return initialized.load();
  }

  // True when the stop event was signalled, or the wait failed other than by time-out.
  bool WaitForStop(DWORD timeoutMs) {
    Initialize();
    HANDLE h = stopEvent.Handle();
    DWORD index = 0;
    const DWORD flags = (timeoutMs != 0 && alertable) ? COWAIT_ALERTABLE : 0;
    return plat::CoWaitForMultipleHandles(flags, timeoutMs, 1, &h, &index) != RPC_S_CALLPENDING;
  }

  HRESULT PostItem(CProcessItem* item, bool delayed, bool force) {
    if (item == nullptr) return E_POINTER;
    Initialize();
    if (!force && WaitForStop(0)) return E_ABORT;
    const HANDLE h = threadHandle.load();
    if (h == nullptr || plat::WaitForSingleObject(h, 0) != WAIT_TIMEOUT) {
      return HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID);
    }
    plat::CriticalSectionLock guard(queueLock);
    try {
      queue.push_back(item);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    item->sequenceNumber = nextSequenceNumber++;
    OnItemQueued(item);
    (delayed ? armTimerEvent : queueEvent).Set();
    return S_OK;
  }

  // Watches duplicates of the given handles (the caller keeps its own); count 0 empties the
  // list. False, with the list unchanged, when a duplication fails.
  bool SetWaitHandles(DWORD count, const HANDLE* handles, const uintptr_t* contexts) {
    Initialize();
    if (count != 0 && handles == nullptr) return false;
    std::vector<HANDLE> copies;
    std::vector<uintptr_t> values;
    try {
      copies.reserve(count);
      if (contexts != nullptr) values.assign(contexts, contexts + count);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (DWORD i = 0; i < count; ++i) {
      HANDLE copy = nullptr;
      if (!plat::DuplicateHandle(plat::GetCurrentProcess(), handles[i], plat::GetCurrentProcess(),
                                 &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        for (HANDLE c : copies) plat::CloseHandle(c);
        return false;
      }
      copies.push_back(copy);
    }
    plat::CriticalSectionLock guard(handleListLock);
    handlesChanged = true;
    handlesChangedEvent.Set();
    plat::Sleep(10);
    for (HANDLE h : watched) plat::CloseHandle(h);
    watched.swap(copies);
    contextValues.swap(values);
    return true;
  }

  DWORD ThreadId() const { return threadId.load(); }
  DWORD TimerPeriod() const { return timerPeriod; }
  // The delay of the worker's latest timer arming, in ms (0 before the first).
  DWORD LastTimerDelay() const { return lastTimerDelay.load(); }

 protected:
  // The delay of a delayed posting; the retry after a drain that left items is three periods.
  // Fixed at 10000 ms; tests of derived classes may shorten it before Start.
  DWORD timerPeriod = kDefaultTimerPeriodMs;
  bool alertable = false;
  // The worker thread's handle, owned by this object (for tests that outlive a Stop).
  HANDLE ThreadHandle() const { return threadHandle.load(); }

 private:
  struct StartBlock {
    CPluginThread* self;
    CWorkerControl* control;
  };

  static unsigned StartRoutine(void* arg) {
    if (arg == nullptr) return 0;
    StartBlock block = *static_cast<StartBlock*>(arg);
    delete static_cast<StartBlock*>(arg);
    block.self->ThreadProc(block.control);
    return 0;
  }

  // Under the thread lock.
  void BeginWorker() {
    CWorkerControl* c = CWorkerControl::Create();
    StartBlock* block = c == nullptr ? nullptr : new (std::nothrow) StartBlock{this, c};
    if (block == nullptr) {
      delete c;
      return;
    }
    DWORD id = 0;
    control = c;
    HANDLE h = plat::BeginThreadEx(&StartRoutine, block, &id);
    if (h == nullptr) {
      delete block;
      c->Release();
      c->Release();
      control = nullptr;
      return;
    }
    threadId.store(id);
    threadHandle.store(h);
  }

  // Under the thread lock: the worker has ended.
  void ForgetThread() {
    const HANDLE h = threadHandle.exchange(nullptr);
    if (h != nullptr) plat::CloseHandle(h);
    threadId.store(0);
    if (control != nullptr) control->Release();
    control = nullptr;
  }

  // The worker cannot be terminated: abandon it once it is inside ProcessItem, or wait for
  // it to end.
  void AbandonWorker(HANDLE h) {
    while (control != nullptr && !control->Abandon()) {
      if (plat::WaitForSingleObject(h, 10) != WAIT_TIMEOUT) return;
    }
  }

  bool ArmTimer(HANDLE timer, bool haveEx, DWORD delayMs) {
    lastTimerDelay.store(delayMs);
    LARGE_INTEGER due;
    due.QuadPart = -10000LL * static_cast<LONGLONG>(delayMs);
    if (haveEx) {
      return plat::SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr,
                                      TolerableDelay(timerPeriod)) != FALSE;
    }
    return plat::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
  }

  // What the worker owns; an abandoned worker releases only this.
  struct WorkerLocals {
    HRESULT coInit = E_FAIL;
    HANDLE timer = nullptr;
    HANDLE waitArray[MAXIMUM_WAIT_OBJECTS] = {};
    DWORD ownCopies = 0;  // watched-handle duplicates of the worker's own, from index 5
    uintptr_t contexts[kMaxWatched] = {};
    CWorkerControl* control = nullptr;

    void DropCopies() {
      for (DWORD i = 0; i < ownCopies; ++i) plat::CloseHandle(waitArray[kFixedHandles + i]);
      ownCopies = 0;
    }
    void End() {
      DropCopies();
      if (timer != nullptr) plat::CloseHandle(timer);
      timer = nullptr;
      if (SUCCEEDED(coInit)) plat::CoUninitialize();
      control->Release();
    }
  };

  // False when the worker was abandoned while ProcessItem ran.
  bool Dispatch(CProcessItem* item, CWorkerControl* c) {
    if (closing.load()) {
      delete item;
      return true;
    }
    c->EnterUserCode();
    const bool kept = ProcessItem(item);
    const bool stillOwned = c->LeaveUserCode();
    if (!kept) delete item;
    return stillOwned;
  }

  bool DispatchNew(int32_t code, uintptr_t context, CWorkerControl* c) {
    CProcessItem* item = new (std::nothrow) CProcessItem(code);
    if (item == nullptr) return true;  // the event is dropped
    item->contextValue = context;
    return Dispatch(item, c);
  }

  // Under no lock: rebuilds the wait array when the watched list changed. The worker waits on
  // duplicates of its own, so that SetWaitHandles may close the list's handles at any time.
  DWORD Rebuild(WorkerLocals& w) {
    plat::CriticalSectionLock guard(handleListLock);
    handlesChanged = false;
    w.DropCopies();
    const DWORD n = std::min<DWORD>(static_cast<DWORD>(watched.size()), kMaxWatched);
    for (DWORD i = 0; i < n; ++i) {
      HANDLE copy = nullptr;
      plat::DuplicateHandle(plat::GetCurrentProcess(), watched[i], plat::GetCurrentProcess(),
                            &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
      w.waitArray[kFixedHandles + i] = copy;  // null when it failed: the wait then fails
      w.contexts[i] = i < contextValues.size() ? contextValues[i] : 0;
      ++w.ownCopies;
    }
    return kFixedHandles + n;
  }

  void ThreadProc(CWorkerControl* c) {
    WorkerLocals w;
    w.control = c;
    w.coInit = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!DispatchNew(kStarted, 0, c)) return w.End();
    const bool haveEx = plat::HaveSetWaitableTimerEx();
    w.timer = plat::CreateWaitableTimerW(nullptr, FALSE, nullptr);
    w.waitArray[0] = stopEvent.Handle();
    w.waitArray[1] = armTimerEvent.Handle();
    w.waitArray[2] = w.timer;
    w.waitArray[3] = queueEvent.Handle();
    w.waitArray[4] = handlesChangedEvent.Handle();
    {
      plat::CriticalSectionLock guard(handleListLock);
      handlesChanged = true;
    }
    DWORD size = kFixedHandles;
    for (;;) {
      bool rebuild;
      {
        plat::CriticalSectionLock guard(handleListLock);
        rebuild = handlesChanged;
      }
      if (rebuild) size = Rebuild(w);
      const DWORD r = alertable
                          ? plat::WaitForMultipleObjectsEx(size, w.waitArray, FALSE, INFINITE, TRUE)
                          : plat::WaitForMultipleObjects(size, w.waitArray, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_OBJECT_0 + 1) {
        ArmTimer(w.timer, haveEx, timerPeriod);
      } else if (r == WAIT_OBJECT_0 + 2 || r == WAIT_OBJECT_0 + 3) {
        bool stop = false;
        if (!Drain(w, haveEx, &stop)) return w.End();
        if (stop) break;
      } else if (r == WAIT_OBJECT_0 + 4) {
        plat::CriticalSectionLock guard(handleListLock);
        handlesChanged = true;
      } else if (r >= WAIT_OBJECT_0 + kFixedHandles && r < WAIT_OBJECT_0 + size) {
        const DWORD n = r - WAIT_OBJECT_0 - (kFixedHandles - 1);
        if (!DispatchNew(kSignalledBase + static_cast<int32_t>(n), w.contexts[n - 1], c)) {
          return w.End();
        }
      } else if (r >= WAIT_ABANDONED_0 + kFixedHandles && r < WAIT_ABANDONED_0 + size) {
        const DWORD n = r - WAIT_ABANDONED_0 - (kFixedHandles - 1);
        if (!DispatchNew(kAbandonedBase + static_cast<int32_t>(n), w.contexts[n - 1], c)) {
          return w.End();
        }
      } else if (r == WAIT_IO_COMPLETION) {
        if (!DispatchNew(kIoCompletion, 0, c)) return w.End();
      } else {
        break;
      }
    }
    {
      plat::CriticalSectionLock guard(queueLock);
      OnThreadExit();
      for (CProcessItem* item : queue) delete item;
      queue.clear();
      OnItemDequeued(nullptr);
    }
    if (w.timer != nullptr) plat::CloseHandle(w.timer);
    w.timer = nullptr;
    if (!DispatchNew(kEnding, 0, c)) return w.End();
    w.End();
  }

  // Takes at most the items queued when it began, checking for a stop after each. False when
  // the worker was abandoned.
  bool Drain(WorkerLocals& w, bool haveEx, bool* stop) {
    size_t n;
    {
      plat::CriticalSectionLock guard(queueLock);
      n = queue.size();
    }
    size_t taken = 0;
    for (;;) {
      CProcessItem* item = nullptr;
      {
        plat::CriticalSectionLock guard(queueLock);
        if (!queue.empty()) {
          item = queue.front();
          queue.pop_front();
          OnItemDequeued(item);
        }
      }
      if (item != nullptr) {
        ++taken;
        if (!Dispatch(item, w.control)) return false;
      }
      *stop = WaitForStop(0);
      if (item == nullptr || taken >= n || *stop) break;
    }
    plat::CriticalSectionLock guard(queueLock);
    if (!queue.empty()) ArmTimer(w.timer, haveEx, 3 * timerPeriod);
    return true;
  }

  std::atomic<bool> closing{false};
  plat::CriticalSection threadLock;
  std::atomic<HANDLE> threadHandle{nullptr};
  std::atomic<DWORD> threadId{0};
  CWorkerControl* control = nullptr;  // under the thread lock
  plat::CriticalSection eventsLock;
  std::atomic<bool> initialized{false};
  CPluginEvent stopEvent;
  CPluginEvent handlesChangedEvent;
  CPluginEvent queueEvent;
  CPluginEvent armTimerEvent;
  plat::CriticalSection handleListLock;
  std::vector<HANDLE> watched;
  std::vector<uintptr_t> contextValues;
  bool handlesChanged = true;
  plat::CriticalSection queueLock;
  std::deque<CProcessItem*> queue;
  int32_t nextSequenceNumber = 1;
  std::atomic<DWORD> lastTimerDelay{0};
};

}  // namespace kiv
