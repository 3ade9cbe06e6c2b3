// The data manager's worker: it takes the save mutex for this instance's changes and loads
// (the only thread of the instance that waits for it), saves and lets it go when another
// instance asks for the file, marks the table for reloading when another instance changed the
// file, and saves what is pending on its way out.
#include "persistence/data_mgr.h"

#include "platform/fault.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kiv {
namespace {

// Context values of the watched handles.
constexpr uintptr_t kChangedContext = 1;
constexpr uintptr_t kRequireChangedContext = 3;

}  // namespace

bool CKivUidTsbDataMgr::ProcessItem(CProcessItem* item) {
  if (item == nullptr) return false;
  switch (item->code) {
    case kStarted: {
      // Both events are watched for the worker's whole life, so no notice is missed while
      // the watch would change; a request that finds no hold is passed over.
      HANDLE handles[2];
      uintptr_t contexts[2];
      DWORD n = 0;
      if (changedEvent.IsHeld()) {
        handles[n] = changedEvent.Handle();
        contexts[n++] = kChangedContext;
      }
      if (requireChangedEvent.IsHeld()) {
        handles[n] = requireChangedEvent.Handle();
        contexts[n++] = kRequireChangedContext;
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
      if (item->code > kSignalledBase && item->code <= kSignalledBase + 2) {
        if (item->contextValue == kChangedContext) reloadEvent.Set();
        if (item->contextValue == kRequireChangedContext) AnswerRequest();
      }
      break;
  }
  return false;
}

HRESULT CKivUidTsbDataMgr::TakeHold(DWORD waitMs, uint64_t ticket) {
  {
    plat::CriticalSectionLock lock(tableLock);
    if (holdActive) {
      servingSerial.store(ticket);
      const HRESULT hr = tableCurrent ? S_OK : BringCurrent();
      return FAILED(hr) ? hr : S_OK;
    }
  }
  // With no lock held: the save mutex comes before tableLock.
  HRESULT hr = TakeSaveMutex(waitMs);
  if (FAILED(hr)) return hr;
  servingSerial.store(ticket);
  plat::CriticalSectionLock lock(tableLock);
  // The stress checker's mutant "CheckFileAtHold": a hold taken on the table as it is.
  hr = tableCurrent && plat::fault::Fire("CheckFileAtHold") ? S_FALSE : BringCurrent();
  if (FAILED(hr)) {
    saveHold.Release(saveHold.Count());
    return hr;
  }
  holdActive = true;
  holdForChange = true;
  holdTick = plat::GetTickCount();
  return S_OK;
}

HRESULT CKivUidTsbDataMgr::LoadUnderMutex(DWORD waitMs, uint64_t ticket) {
  {
    plat::CriticalSectionLock lock(tableLock);
    if (holdActive) {
      servingSerial.store(ticket);
      const HRESULT hr = tableCurrent ? S_FALSE : BringCurrent();
      return FAILED(hr) ? hr : S_FALSE;
    }
  }
  // With no lock held: the save mutex comes before tableLock.
  if (const HRESULT hr = TakeSaveMutex(waitMs); FAILED(hr)) return hr;
  servingSerial.store(ticket);
  plat::CriticalSectionLock lock(tableLock);
  const HRESULT hr = BringCurrent();
  // A load keeps no hold: the mutex goes back at once.
  saveHold.Release(saveHold.Count());
  return FAILED(hr) ? hr : S_FALSE;
}

void CKivUidTsbDataMgr::AnswerRequest() {
  plat::CriticalSectionLock lock(tableLock);
  if (!holdActive) return;
  // The change this hold was taken for comes first; the requester asks again meanwhile.
  if (holdForChange && plat::GetTickCount() - holdTick < kHoldForChangeMs) return;
  if (dirty) {
    // A failed save keeps the hold: letting go would leave the change to be dropped by the
    // next load. The requester asks again, and the save is tried again then.
    if (FAILED(Save())) return;
    Announce();
  }
  holdActive = false;
  saveHold.Release(saveHold.Count());
}

void CKivUidTsbDataMgr::SaveAndLetGo() {
  plat::CriticalSectionLock lock(tableLock);
  if (!holdActive) return;
  if (dirty) {
    // The last Release has no caller to tell: a failed final save goes to the system's log.
    const HRESULT hr = Save();
    if (SUCCEEDED(hr)) {
      Announce();
    } else {
      ReportLostChanges(hr);
    }
  }
  holdActive = false;
  saveHold.Release(saveHold.Count());
}

}  // namespace kiv
