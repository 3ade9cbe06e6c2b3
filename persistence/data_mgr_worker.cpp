// The data manager's worker: it takes the save mutex for this instance's changes and loads
// (the only thread of the instance that waits for it), saves and lets it go when another
// instance asks for the file, marks the table for reloading when another instance changed the
// file, and saves what is pending on its way out. It alone moves the hold (data_mgr.h), but for
// EnterChange's kForChange -> kKept.
#include "persistence/data_mgr.h"

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kiv {
namespace {

// The context values of the named events the worker watches.
enum class Watched : uintptr_t { kChanged = 1, kRequireChanged };

}  // namespace

bool CKivUidTsbDataMgr::ProcessItem(CProcessItem* item) {
  if (item == nullptr) return false;
  // The watched events in the order they are registered, each with its own name as its
  // context value: an item is read by that value, so neither the order nor an event that could
  // not be made changes what it means.
  const struct {
    Watched what;
    const CPluginEvent& event;
  } watches[] = {{Watched::kChanged, changedEvent},
                 {Watched::kRequireChanged, requireChangedEvent}};
  constexpr int32_t kWatchedCount = sizeof(watches) / sizeof(watches[0]);
  switch (item->code) {
    case kStarted: {
      // Both events are watched for the worker's whole life, so no notice is missed while
      // the watch would change; a request that finds no hold is passed over.
      HANDLE handles[kWatchedCount];
      uintptr_t contexts[kWatchedCount];
      DWORD n = 0;
      for (const auto& w : watches) {
        if (!w.event.IsHeld()) continue;
        handles[n] = w.event.Handle();
        contexts[n++] = static_cast<uintptr_t>(w.what);
      }
      SetWaitHandles(n, handles, contexts);
      break;
    }
    case kTakeHold:
    case kLoadFile: {
      // The wait for the mutex ends at the deadline of the call that posted the request.
      const DWORD waitMs = WaitLeft(item->tickCount);
      const uint64_t ticket = static_cast<uint64_t>(item->contextValue);
      holdResult.store(item->code == kTakeHold ? TakeHold(waitMs, ticket)
                                               : LoadUnderMutex(waitMs, ticket));
      answeredSerial.store(ticket);
      commitDoneEvent.Set();
      break;
    }
    case kEnding:
      SaveAndLetGo();
      break;
    default:
      if (item->code > kSignalledBase && item->code <= kSignalledBase + kWatchedCount) {
        const auto w = static_cast<Watched>(item->contextValue);
        if (w == Watched::kChanged) reloadEvent.Set();
        if (w == Watched::kRequireChanged) AnswerRequest();
      }
      break;
  }
  return false;
}

HRESULT CKivUidTsbDataMgr::TakeSaveMutex(DWORD waitMs) {
  if (!saveMutex.IsHeld()) return S_FALSE;
  // One wait, so that this instance keeps its place among the mutex's waiters; the client
  // thread that asked repeats the request to the holder meanwhile (Request).
  const DWORD r = saveHold.LockResultOr(StopEvent(), waitMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return S_OK;
  if (r == CPluginMutexLock::kOtherSignalled) return E_ABORT;
  if (r == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  return plat::HResultFromLastError();
}

HRESULT CKivUidTsbDataMgr::TakeHold(DWORD waitMs, uint64_t ticket) {
  {
    plat::CriticalSectionLock lock(tableLock);
    if (Holding()) {
      servingSerial.store(ticket);
      const HRESULT hr = known.Current() ? S_OK : BringCurrent();
      return FAILED(hr) ? hr : S_OK;
    }
  }
  // With no lock held: the save mutex comes before tableLock.
  HRESULT hr = TakeSaveMutex(waitMs);
  if (FAILED(hr)) return hr;
  servingSerial.store(ticket);
  plat::CriticalSectionLock lock(tableLock);
  hold = Hold::kLoading;
  // The stress checker's mutant "CheckFileAtHold": a hold taken on the table as it is.
  hr = known.Current() && plat::fault::Fire("CheckFileAtHold") ? S_FALSE : BringCurrent();
  if (FAILED(hr)) {
    saveHold.Release(saveHold.Count());
    hold = Hold::kNone;
    return hr;
  }
  hold = Hold::kForChange;
  holdTick = plat::GetTickCount();
  return S_OK;
}

HRESULT CKivUidTsbDataMgr::LoadUnderMutex(DWORD waitMs, uint64_t ticket) {
  {
    plat::CriticalSectionLock lock(tableLock);
    if (Holding()) {
      servingSerial.store(ticket);
      const HRESULT hr = known.Current() ? S_FALSE : BringCurrent();
      return FAILED(hr) ? hr : S_FALSE;
    }
  }
  // With no lock held: the save mutex comes before tableLock.
  if (const HRESULT hr = TakeSaveMutex(waitMs); FAILED(hr)) return hr;
  servingSerial.store(ticket);
  plat::CriticalSectionLock lock(tableLock);
  hold = Hold::kLoading;
  const HRESULT hr = BringCurrent();
  // A load keeps no hold: the mutex goes back at once.
  saveHold.Release(saveHold.Count());
  hold = Hold::kNone;
  return FAILED(hr) ? hr : S_FALSE;
}

void CKivUidTsbDataMgr::AnswerRequest() {
  plat::CriticalSectionLock lock(tableLock);
  if (!Holding()) return;
  // The change this hold was taken for comes first; the requester asks again meanwhile.
  if (hold == Hold::kForChange && plat::GetTickCount() - holdTick < kHoldForChangeMs) return;
  if (dirty) {
    // A failed save keeps the hold: letting go would leave the change to be dropped by the
    // next load. The requester asks again, and the save is tried again then.
    if (FAILED(Save())) return;
    Announce();
  }
  hold = Hold::kNone;
  saveHold.Release(saveHold.Count());
}

void CKivUidTsbDataMgr::SaveAndLetGo() {
  plat::CriticalSectionLock lock(tableLock);
  if (!Holding()) return;
  if (dirty) {
    // The last Release has no caller to tell: a failed final save goes to the system's log.
    const HRESULT hr = Save();
    if (SUCCEEDED(hr)) {
      Announce();
    } else {
      ReportLostChanges(hr);
    }
  }
  hold = Hold::kNone;
  saveHold.Release(saveHold.Count());
}

}  // namespace kiv
