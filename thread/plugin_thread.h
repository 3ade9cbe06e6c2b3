#pragma once
// CPluginThread<T>: the base of an object that owns one worker thread. The worker waits in
// one multi-object wait on five handles of its own (stop, arm-timer, timer, queue,
// handles-changed) and on up to 59 handles the derived class watches, and turns what it sees
// into CProcessItems for the derived class's ProcessItem. Other threads post items to a
// first-in-first-out queue, at once or after one timer period.
//
// The template adds nothing to CPluginThreadBase: T names the derived class, and everything,
// CProcessItem and the item codes included, is the base's (CPluginThread<T>::CProcessItem).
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
// Stopping a worker that does not end within the time-out: a worker is never terminated, on
// either system (it may hold a lock, its own or the run-time library's, that nobody could take
// again). It is abandoned instead when it is inside ProcessItem or asleep in its wait, the two
// places where it uses nothing of the thread object: the thread object forgets it, and the
// worker, once back, ends without touching the thread object again (CWorkerControl). Elsewhere
// (the framework's own code, or the derived class's OnThreadExit, OnItemQueued, OnItemDequeued,
// which run under the queue lock), or always when the derived class turned mayAbandonWorker
// off, it cannot be let go, so the thread object keeps it. Either way Stop returns false at
// the time-out. Only the destructor waits beyond it, for a worker it still keeps, since that
// worker uses the object's memory.
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/com.h"
#include "platform/critical_section.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/thread_id.h"
#include "platform/types.h"
#include "thread/plugin_handle.h"

namespace kiv {

class CWorkerControl;

class CPluginThreadBase {
 public:
  class CProcessItem {
   public:
    explicit CProcessItem(int32_t itemCode);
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
  // The worker's own handles, in the order of its wait array (the watched handles follow):
  // ThreadProc places them and Act decodes a wait's result by the same names.
  enum FixedSlot : DWORD {
    kStopSlot,            // the stop event: the worker leaves
    kArmTimerSlot,        // a delayed posting: the timer is armed for one period
    kTimerSlot,           // the timer ran out: the queue is drained
    kQueueSlot,           // an item was posted: the queue is drained
    kHandlesChangedSlot,  // SetWaitHandles: the wait array is rebuilt
    kFixedHandles
  };
  static constexpr DWORD kMaxWatched = MAXIMUM_WAIT_OBJECTS - kFixedHandles;
  static constexpr DWORD kDefaultTimerPeriodMs = 10000;
  // A drain that left items behind arms the timer for this many periods.
  static constexpr DWORD kRetryPeriods = 3;
  // The destructor's Stop.
  static constexpr DWORD kTeardownStopMs = 20000;

  // The tolerable delay given to SetWaitableTimerEx for a timer period.
  static ULONG TolerableDelay(DWORD periodMs);

  CPluginThreadBase() = default;  // the critical sections throw std::bad_alloc when they cannot be made
  CPluginThreadBase(const CPluginThreadBase&) = delete;
  CPluginThreadBase& operator=(const CPluginThreadBase&) = delete;

  // Sets the closing flag and the stop event, deletes the queued items, then the base's own
  // Stop(kTeardownStopMs); a worker that Stop could neither end nor let go is waited for.
  virtual ~CPluginThreadBase();

  // Sets the stop event; true when it exists and SetEvent succeeded.
  virtual bool RequestStop();
  // Begins a worker unless one runs that was not asked to stop (one asked to stop is first
  // stopped with stopTimeoutMs); true when a worker is held.
  virtual bool Start(DWORD stopTimeoutMs);
  // RequestStop, then waits up to timeoutMs for the worker to end. True when it ended (or
  // none was held; on the worker itself Stop only requests). False at the time-out, after
  // which the worker is terminated (Windows), abandoned, or still kept (see above).
  virtual bool Stop(DWORD timeoutMs);
  // Takes no lock, so that the worker may ask while a Stop holds the thread lock.
  virtual bool IsRunning();

  virtual bool ProcessItem(CProcessItem* item) = 0;
  virtual void OnItemQueued(CProcessItem*) {}
  virtual void OnItemDequeued(CProcessItem*) {}
  virtual void OnThreadExit() {}

  // Creates the internal events that do not exist yet; true when all four exist.
  bool Initialize();
  // True when the stop event was signalled, or the wait failed other than by time-out.
  bool WaitForStop(DWORD timeoutMs);
  // The stop event (manual-reset, set from RequestStop on), for a wait of the derived class's
  // own that must end at a stop; null when it could not be made.
  HANDLE StopEvent();
  // E_POINTER (no item), E_ABORT (stop requested, not forced),
  // HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID) (no running worker), E_OUTOFMEMORY; S_OK when
  // the item was queued.
  HRESULT PostItem(CProcessItem* item, bool delayed, bool force);
  // Watches duplicates of the given handles (the caller keeps its own); count 0 empties the
  // list. False, with the list unchanged, when a duplication fails.
  bool SetWaitHandles(DWORD count, const HANDLE* handles, const uintptr_t* contexts);

  DWORD ThreadId() const { return threadId.load(); }
  DWORD TimerPeriod() const { return timerPeriod; }
  // The delay of the worker's latest timer arming, in ms (0 before the first).
  DWORD LastTimerDelay() const { return lastTimerDelay.load(); }

 protected:
  // The delay of a delayed posting; the retry after a drain that left items is kRetryPeriods.
  // Fixed at 10000 ms; tests of derived classes may shorten it before Start.
  DWORD timerPeriod = kDefaultTimerPeriodMs;
  bool alertable = false;
  // Whether a Stop that timed out may abandon the worker. A derived class whose ProcessItem
  // uses its own members (which go before the base's destructor runs), or whose worker must
  // deliver kEnding, turns it off before Start and waits for the worker itself.
  bool mayAbandonWorker = true;
  // The worker thread's handle, owned by this object (for tests that outlive a Stop).
  HANDLE ThreadHandle() const { return threadHandle.load(); }

 private:
  struct WorkerLocals;
  enum class Next { kPass, kLeave, kAbandoned };

  static unsigned StartRoutine(void* arg);
  void BeginWorker();
  void ReleaseThread();
  void ForgetThread();
  void WaitOutKeptWorker();
  bool ArmTimer(HANDLE timer, bool haveEx, DWORD delayMs);
  bool Dispatch(CProcessItem* item, CWorkerControl* c);
  bool DispatchNew(int32_t code, uintptr_t context, CWorkerControl* c);
  DWORD Rebuild(WorkerLocals& w);
  DWORD WaitOnce(WorkerLocals& w, DWORD size, bool* abandoned);
  Next Act(DWORD waitResult, WorkerLocals& w, DWORD size, bool haveEx);
  bool Drain(WorkerLocals& w, bool haveEx, bool* stop);
  void ThreadProc(CWorkerControl* c);

  std::atomic<bool> closing{false};
  plat::CriticalSection threadLock;
  std::atomic<HANDLE> threadHandle{nullptr};
  std::atomic<DWORD> threadId{0};
  // The latest worker's id, stored by the worker itself as it starts (threadId may come only
  // after its first item ran), for SetWaitHandles. Not a thread-local: the component library
  // is loaded at run time and keeps no thread-local storage of its own (the leak checker's
  // scan of such storage crashes at the process's exit).
  std::atomic<DWORD> runningWorkerId{0};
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

// The base of a class T that owns a worker: class T : public CPluginThread<T>.
template <typename T>
class CPluginThread : public CPluginThreadBase {};

}  // namespace kiv
