#include "thread/plugin_thread.h"

#include <algorithm>
#include <new>

#include "thread/worker_control.h"

namespace kiv {
namespace {

// SetWaitHandles' pause for a worker asleep in its wait to take the new list.
constexpr DWORD kHandOverPauseMs = 10;
// How often the destructor looks whether a worker it still keeps can be let go.
constexpr DWORD kKeptWorkerPollMs = 10;

}  // namespace

using CProcessItem = CPluginThreadBase::CProcessItem;

CProcessItem::CProcessItem(int32_t itemCode)
    : sequenceNumber(0), tickCount(plat::GetTickCount()), code(itemCode), contextValue(0) {}

ULONG CPluginThreadBase::TolerableDelay(DWORD periodMs) {
  return std::min<ULONG>((periodMs / 500) * 50, 1000);
}

CPluginThreadBase::~CPluginThreadBase() {
  closing.store(true);
  stopEvent.Set();
  {
    plat::CriticalSectionLock guard(queueLock);
    for (CProcessItem* item : queue) delete item;
    queue.clear();
  }
  CPluginThreadBase::Stop(kTeardownStopMs);
  {
    plat::CriticalSectionLock guard(threadLock);
    WaitOutKeptWorker();
    ForgetThread();
  }
  plat::CriticalSectionLock guard(handleListLock);
  for (HANDLE h : watched) plat::CloseHandle(h);
  watched.clear();
}

bool CPluginThreadBase::RequestStop() {
  return stopEvent.IsHeld() && plat::SetEvent(stopEvent.Handle()) != FALSE;
}

bool CPluginThreadBase::Start(DWORD stopTimeoutMs) {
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

bool CPluginThreadBase::Stop(DWORD timeoutMs) {
  RequestStop();
  plat::CriticalSectionLock guard(threadLock);
  HANDLE h = threadHandle.load();
  if (h == nullptr) return true;
  if (plat::GetCurrentThreadId() == threadId.load()) {
    ReleaseThread();
    return true;
  }
  DWORD index = 0;
  const DWORD flags = (timeoutMs != 0 && alertable) ? COWAIT_ALERTABLE : 0;
  const HRESULT hr = plat::CoWaitForMultipleHandles(flags, timeoutMs, 1, &h, &index);
  if (hr != RPC_S_CALLPENDING) {
    ReleaseThread();
    return true;
  }
  // The time-out ran out. A worker is never terminated: it may hold a lock (of the framework,
  // of the derived class, of the run-time library) that nobody could take again. One that
  // cannot be abandoned, and has not ended meanwhile, is kept: it still uses this object.
  const bool letGo = (mayAbandonWorker && control != nullptr && control->Abandon()) ||
                     plat::WaitForSingleObject(h, 0) != WAIT_TIMEOUT;
  if (letGo) ForgetThread();
  return false;
}

bool CPluginThreadBase::IsRunning() {
  const HANDLE h = threadHandle.load();
  return h != nullptr && plat::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

bool CPluginThreadBase::Initialize() {
  if (initialized.load()) return true;
  plat::CriticalSectionLock guard(eventsLock);
  if (!stopEvent.IsHeld()) stopEvent.Create(nullptr, /*manualReset=*/true, /*initialState=*/false);
  for (CPluginEvent* e : {&handlesChangedEvent, &queueEvent, &armTimerEvent}) {
    if (!e->IsHeld()) e->Create(nullptr, /*manualReset=*/false, /*initialState=*/false);
  }
  initialized.store(stopEvent.IsHeld() && handlesChangedEvent.IsHeld() && queueEvent.IsHeld() &&
                    armTimerEvent.IsHeld());
  return initialized.load();
}

bool CPluginThreadBase::WaitForStop(DWORD timeoutMs) {
  Initialize();
  HANDLE h = stopEvent.Handle();
  DWORD index = 0;
  const DWORD flags = (timeoutMs != 0 && alertable) ? COWAIT_ALERTABLE : 0;
  return plat::CoWaitForMultipleHandles(flags, timeoutMs, 1, &h, &index) != RPC_S_CALLPENDING;
}

HANDLE CPluginThreadBase::StopEvent() {
  Initialize();
  return stopEvent.Handle();
}

HRESULT CPluginThreadBase::PostItem(CProcessItem* item, bool delayed, bool force) {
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

bool CPluginThreadBase::SetWaitHandles(DWORD count, const HANDLE* handles,
                                       const uintptr_t* contexts) {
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
                               &copy, 0, /*inherit=*/FALSE, DUPLICATE_SAME_ACCESS)) {
      for (HANDLE c : copies) plat::CloseHandle(c);
      return false;
    }
    copies.push_back(copy);
  }
  plat::CriticalSectionLock guard(handleListLock);
  handlesChanged = true;
  handlesChangedEvent.Set();
  // The worker waits on duplicates of its own, so the list's handles may close at once; the
  // pause lets a worker asleep in its wait wake and take the new list before this returns.
  // The worker itself is not in its wait, and its next wait rebuilds first: no pause there.
  if (plat::GetCurrentThreadId() != runningWorkerId.load()) plat::Sleep(kHandOverPauseMs);
  for (HANDLE h : watched) plat::CloseHandle(h);
  watched.swap(copies);
  contextValues.swap(values);
  return true;
}

// ---- The thread object's side of the worker ----

namespace {

struct StartBlock {
  CPluginThreadBase* self;
  CWorkerControl* control;
};

}  // namespace

unsigned CPluginThreadBase::StartRoutine(void* arg) {
  if (arg == nullptr) return 0;
  StartBlock block = *static_cast<StartBlock*>(arg);
  delete static_cast<StartBlock*>(arg);
  block.self->ThreadProc(block.control);
  return 0;
}

// Under the thread lock.
void CPluginThreadBase::BeginWorker() {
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

// Under the thread lock: closes the thread handle and lets go of the worker's control; the
// thread id stays readable.
void CPluginThreadBase::ReleaseThread() {
  const HANDLE h = threadHandle.exchange(nullptr);
  if (h != nullptr) plat::CloseHandle(h);
  if (control != nullptr) control->Release();
  control = nullptr;
}

// Under the thread lock: the worker has ended, was terminated or was abandoned.
void CPluginThreadBase::ForgetThread() {
  ReleaseThread();
  threadId.store(0);
}

// Under the thread lock, from the destructor: a worker that a Stop kept is waited for until
// it ends or reaches a place where it can be abandoned.
void CPluginThreadBase::WaitOutKeptWorker() {
  const HANDLE h = threadHandle.load();
  if (h == nullptr || plat::GetCurrentThreadId() == threadId.load()) return;
  while (control != nullptr && !(mayAbandonWorker && control->Abandon())) {
    if (plat::WaitForSingleObject(h, kKeptWorkerPollMs) != WAIT_TIMEOUT) return;
  }
}

// ---- The worker ----

// What the worker owns; an abandoned worker releases only this.
struct CPluginThreadBase::WorkerLocals {
  HRESULT coInit = E_FAIL;
  HANDLE timer = nullptr;
  HANDLE waitArray[MAXIMUM_WAIT_OBJECTS] = {};
  DWORD ownCopies = 0;  // watched-handle duplicates of the worker's own, from kFixedHandles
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

bool CPluginThreadBase::ArmTimer(HANDLE timer, bool haveEx, DWORD delayMs) {
  lastTimerDelay.store(delayMs);
  LARGE_INTEGER due;
  due.QuadPart = -10000LL * static_cast<LONGLONG>(delayMs);
  if (haveEx) {
    return plat::SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr,
                                    TolerableDelay(timerPeriod)) != FALSE;
  }
  return plat::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, /*resume=*/FALSE) != FALSE;
}

// False when the worker was abandoned while ProcessItem ran.
bool CPluginThreadBase::Dispatch(CProcessItem* item, CWorkerControl* c) {
  if (closing.load()) {
    delete item;
    return true;
  }
  c->EnterAbandonable();
  const bool kept = ProcessItem(item);
  const bool stillOwned = c->LeaveAbandonable();
  if (!kept) delete item;
  return stillOwned;
}

bool CPluginThreadBase::DispatchNew(int32_t code, uintptr_t context, CWorkerControl* c) {
  CProcessItem* item = new (std::nothrow) CProcessItem(code);
  if (item == nullptr) return true;  // the event is dropped
  item->contextValue = context;
  return Dispatch(item, c);
}

// Takes the handle-list lock: rebuilds the wait array from the watched list. The worker waits
// on duplicates of its own, so that SetWaitHandles may close the list's handles at any time.
DWORD CPluginThreadBase::Rebuild(WorkerLocals& w) {
  plat::CriticalSectionLock guard(handleListLock);
  handlesChanged = false;
  w.DropCopies();
  const DWORD n = std::min<DWORD>(static_cast<DWORD>(watched.size()), kMaxWatched);
  for (DWORD i = 0; i < n; ++i) {
    HANDLE copy = nullptr;
    plat::DuplicateHandle(plat::GetCurrentProcess(), watched[i], plat::GetCurrentProcess(), &copy,
                          0, /*inherit=*/FALSE, DUPLICATE_SAME_ACCESS);
    w.waitArray[kFixedHandles + i] = copy;  // null when it failed: the wait then fails
    w.contexts[i] = i < contextValues.size() ? contextValues[i] : 0;
    ++w.ownCopies;
  }
  return kFixedHandles + n;
}

// The worker's one wait. It uses nothing of the thread object but handle values, so a stopper
// may abandon the worker while it sleeps here; *abandoned then tells it to end.
DWORD CPluginThreadBase::WaitOnce(WorkerLocals& w, DWORD size, bool* abandoned) {
  const bool wantAlertable = alertable;
  w.control->EnterAbandonable();
  const DWORD r =
      wantAlertable
          ? plat::WaitForMultipleObjectsEx(size, w.waitArray, /*waitAll=*/FALSE, INFINITE,
                                           /*alertable=*/TRUE)
          : plat::WaitForMultipleObjects(size, w.waitArray, /*waitAll=*/FALSE, INFINITE);
  *abandoned = !w.control->LeaveAbandonable();
  return r;
}

// What one wait result makes the worker do.
CPluginThreadBase::Next CPluginThreadBase::Act(DWORD r, WorkerLocals& w, DWORD size, bool haveEx) {
  CWorkerControl* c = w.control;
  switch (r) {
    case WAIT_OBJECT_0 + kStopSlot:
      return Next::kLeave;
    case WAIT_OBJECT_0 + kArmTimerSlot:
      ArmTimer(w.timer, haveEx, timerPeriod);
      return Next::kPass;
    case WAIT_OBJECT_0 + kTimerSlot:
    case WAIT_OBJECT_0 + kQueueSlot: {
      bool stop = false;
      if (!Drain(w, haveEx, &stop)) return Next::kAbandoned;
      return stop ? Next::kLeave : Next::kPass;
    }
    case WAIT_OBJECT_0 + kHandlesChangedSlot: {
      plat::CriticalSectionLock guard(handleListLock);
      handlesChanged = true;
      return Next::kPass;
    }
    default:
      break;
  }
  // A watched handle n (1..59), at wait slot kFixedHandles + n - 1.
  int32_t code = 0;
  DWORD n = 0;
  if (r >= WAIT_OBJECT_0 + kFixedHandles && r < WAIT_OBJECT_0 + size) {
    n = r - WAIT_OBJECT_0 - (kFixedHandles - 1);
    code = kSignalledBase + static_cast<int32_t>(n);
  } else if (r >= WAIT_ABANDONED_0 + kFixedHandles && r < WAIT_ABANDONED_0 + size) {
    n = r - WAIT_ABANDONED_0 - (kFixedHandles - 1);
    code = kAbandonedBase + static_cast<int32_t>(n);
  } else if (r == WAIT_IO_COMPLETION) {
    code = kIoCompletion;
  } else {
    return Next::kLeave;  // a failed wait, or an abandoned result on a fixed handle
  }
  const uintptr_t context = n != 0 ? w.contexts[n - 1] : 0;
  return DispatchNew(code, context, c) ? Next::kPass : Next::kAbandoned;
}

// Takes at most the items queued when it began, checking for a stop after each. False when
// the worker was abandoned.
bool CPluginThreadBase::Drain(WorkerLocals& w, bool haveEx, bool* stop) {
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
  if (!queue.empty()) ArmTimer(w.timer, haveEx, kRetryPeriods * timerPeriod);
  return true;
}

void CPluginThreadBase::ThreadProc(CWorkerControl* c) {
  runningWorkerId.store(plat::GetCurrentThreadId());
  WorkerLocals w;
  w.control = c;
  w.coInit = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!DispatchNew(kStarted, 0, c)) return w.End();
  const bool haveEx = plat::HaveSetWaitableTimerEx();
  w.timer = plat::CreateWaitableTimerW(nullptr, /*manualReset=*/FALSE, nullptr);
  w.waitArray[kStopSlot] = stopEvent.Handle();
  w.waitArray[kArmTimerSlot] = armTimerEvent.Handle();
  w.waitArray[kTimerSlot] = w.timer;
  w.waitArray[kQueueSlot] = queueEvent.Handle();
  w.waitArray[kHandlesChangedSlot] = handlesChangedEvent.Handle();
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
    bool abandoned = false;
    const DWORD r = WaitOnce(w, size, &abandoned);
    if (abandoned) return w.End();
    const Next next = Act(r, w, size, haveEx);
    if (next == Next::kAbandoned) return w.End();
    if (next == Next::kLeave) break;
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

}  // namespace kiv
