// The data manager's hold protocol on the client threads: the named objects, the live count,
// the requests to the worker and the waits for its answers, Refresh, EnterChange and Commit.
#include "persistence/data_mgr.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "folder/access.h"
#include "persistence/named_object_access.h"
#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kiv {
namespace {

constexpr char16_t kActiveName[] = u"Global\\KivUidTsbData_Sem_Active";
constexpr char16_t kSaveName[] = u"Global\\KivUidTsbData_Mut_Save";
constexpr char16_t kChangedName[] = u"Global\\KivUidTsbData_Evt_Changed";
constexpr char16_t kRequireChangedName[] = u"Global\\KivUidTsbData_Evt_RequireChanged";
constexpr LONG kActiveUnits = 0x7FFFFFFF;

}  // namespace

CKivUidTsbDataMgr::CKivUidTsbDataMgr() : CKivUidTsbDataMgr(MachineDataFolder()) {}

CKivUidTsbDataMgr::CKivUidTsbDataMgr(std::u16string folder)
    : CKivUidTsbDataMgr(std::move(folder), Limits{}) {}

CKivUidTsbDataMgr::CKivUidTsbDataMgr(std::u16string folder, const Limits& bounds)
    : limits(bounds), dataFolder(std::move(folder)), paths(DataFilePaths::In(dataFolder)) {
  // A failed creation leaves the object absent; every use tests for it.
  CNamedObjectAccess semaphoreAccess(SEMAPHORE_MODIFY_STATE);
  CNamedObjectAccess mutexAccess(MUTEX_MODIFY_STATE);
  CNamedObjectAccess eventAccess(EVENT_MODIFY_STATE);
  // An instance that lacks any of them refuses every change with the first failure's error.
  auto note = [this](bool made) {
    if (made || FAILED(namedObjects)) return;
    namedObjects = plat::HResultFromLastError();
  };
  activeSemaphore.Reset(plat::CreateSemaphoreExW(semaphoreAccess.Attributes(), kActiveUnits,
                                                 kActiveUnits, kActiveName, /*flags=*/0,
                                                 semaphoreAccess.Rights()));
  note(activeSemaphore.Valid());
  saveMutex.Create(mutexAccess.Attributes(), kSaveName, mutexAccess.Rights());
  note(saveMutex.IsHeld());
  changedEvent.Create(eventAccess.Attributes(), kChangedName, /*manualReset=*/true,
                      /*initialState=*/false, eventAccess.Rights());
  note(changedEvent.IsHeld());
  requireChangedEvent.Create(eventAccess.Attributes(), kRequireChangedName, /*manualReset=*/true,
                             /*initialState=*/false, eventAccess.Rights());
  note(requireChangedEvent.IsHeld());
  reloadEvent.Create(nullptr, /*manualReset=*/true, /*initialState=*/true);
  commitDoneEvent.Create(nullptr, /*manualReset=*/true, /*initialState=*/true);
  requestSlot.Create(nullptr, /*manualReset=*/false, /*initialState=*/true);
  mayAbandonWorker = false;  // ProcessItem uses this object; kEnding saves
  Start(kStopTimeoutMs);
}

CKivUidTsbDataMgr::~CKivUidTsbDataMgr() {
  // The worker saves what is pending and gives the save mutex up on its way out (kEnding).
  // It is never cut short: a worker ended inside its final save would leave tableLock and the
  // save mutex held, and an abandoned one would go on using this object. A final save slower
  // than the stop's wait is waited for; its own calls bound it (every wait in a save or load
  // ends at the stop, every file call returns).
  RequestStop();
  while (!Stop(limits.stopTimeoutMs) && ThreadHandle() != nullptr) {
  }
  ClearTable();
}

LONG CKivUidTsbDataMgr::LiveInstances() {
  if (!activeSemaphore.Valid()) return 0;
  if (plat::WaitForSingleObject(activeSemaphore.Get(), 0) != WAIT_OBJECT_0) return 0;
  LONG previous = 0;
  if (!plat::ReleaseSemaphore(activeSemaphore.Get(), 1, &previous)) return 0;
  return (kActiveUnits - 1) - previous;
}

bool CKivUidTsbDataMgr::AcquireActiveUnit() {
  if (!holdsActiveUnit && activeSemaphore.Valid()) {
    // 2^31 - 1 units: the wait never has to block.
    holdsActiveUnit = plat::WaitForSingleObject(activeSemaphore.Get(), 0) == WAIT_OBJECT_0;
  }
  return holdsActiveUnit;
}

void CKivUidTsbDataMgr::ReleaseActiveUnit() {
  if (activeSemaphore.Valid()) plat::ReleaseSemaphore(activeSemaphore.Get(), 1, nullptr);
}

DWORD CKivUidTsbDataMgr::WaitLeft(DWORD startTick) const {
  const DWORD bound = limits.saveMutexWaitMs;
  const DWORD elapsed = plat::GetTickCount() - startTick;
  return elapsed >= bound ? 0 : bound - elapsed;
}

HRESULT CKivUidTsbDataMgr::PrepareFolder() {
  if (dataFolder.empty()) return E_ACCESSDENIED;
  return EnsureFolderAccess(dataFolder.c_str()) ? S_OK : E_ACCESSDENIED;
}

HRESULT CKivUidTsbDataMgr::Load() {
  const DWORD start = plat::GetTickCount();
  if (const HRESULT hr = PrepareFolder(); FAILED(hr)) return hr;
  // The worker takes the save mutex for the load and gives it back (Request, LoadUnderMutex).
  const HRESULT hr = Request(kLoadFile, start);
  return hr == HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID) ? LoadWithoutWorker() : hr;
}

template <typename Poll>
HRESULT CKivUidTsbDataMgr::AskWhileWaiting(Poll poll) {
  DWORD sliceMs = 0;
  for (;;) {
    if (const std::optional<HRESULT> result = poll(sliceMs)) return *result;
    if (requireChangedEvent.IsHeld()) plat::PulseEvent(requireChangedEvent.Handle());
    sliceMs = std::min<DWORD>(sliceMs == 0 ? 1 : 2 * sliceMs, kRequestRepeatMs);
  }
}

HRESULT CKivUidTsbDataMgr::LoadWithoutWorker() {
  // The wrapper counts the acquisitions of one thread: this thread waits on a handle of its own.
  CPluginMutex mutex;
  if (saveMutex.IsHeld()) {
    mutex.Create(nullptr, kSaveName);
    if (!mutex.IsHeld()) return plat::HResultFromLastError();
  }
  CPluginMutexLock local(&mutex);
  if (mutex.IsHeld()) {
    // Nobody else can ask the holder while this thread waits: it asks between short waits.
    const DWORD start = plat::GetTickCount();
    const HRESULT taken = AskWhileWaiting([&](DWORD sliceMs) -> std::optional<HRESULT> {
      const DWORD r = local.LockResult(sliceMs);
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return S_OK;
      if (r != WAIT_TIMEOUT) return plat::HResultFromLastError();
      if (plat::GetTickCount() - start >= limits.saveMutexWaitMs) {
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      }
      return std::nullopt;
    });
    if (FAILED(taken)) return taken;
  }
  plat::CriticalSectionLock lock(tableLock);
  const bool loading = hold == Hold::kNone;  // no worker ran, so none can hold it
  if (loading) hold = Hold::kLoading;
  const HRESULT hr = BringCurrent();
  if (loading) hold = Hold::kNone;  // the mutex goes back as `local` goes
  return FAILED(hr) ? hr : S_FALSE;
}

HRESULT CKivUidTsbDataMgr::Refresh() {
  if (!reloadEvent.Wait(0)) {
    const DWORD now = plat::GetTickCount();
    if (now - lastStampCheck.load(std::memory_order_relaxed) < kStampCheckMs) return S_FALSE;
    lastStampCheck.store(now, std::memory_order_relaxed);
    const FileStamp stamp = known.StampNow();
    plat::CriticalSectionLock lock(tableLock);
    if (known.Current() && (Holding() || known.StampIs(stamp))) return S_FALSE;
  }
  reloadEvent.Reset();
  const HRESULT hr = Load();
  if (FAILED(hr)) reloadEvent.Set();  // the next operation tries again
  return hr;
}

HRESULT CKivUidTsbDataMgr::EnterChange(Growth growth) {
  // Without all four named objects nothing keeps another instance out of a save.
  if (FAILED(namedObjects)) return namedObjects;
  DWORD start = 0;  // taken when the first round needs the worker
  // Each round either finds the hold in place or has the worker take it (and bring the table
  // up to date under it); a round is lost only when another instance's request took the hold
  // away in between. All rounds share the call's one deadline.
  bool prepared = false;
  for (int round = 0; round < kHoldRounds; ++round) {
    tableLock.Enter();
    if (Holding() && known.Current()) {
      hold = Hold::kKept;
      if (const HRESULT hr = RoomForAChange(growth); FAILED(hr)) {
        tableLock.Leave();
        return hr;
      }
      return S_OK;
    }
    tableLock.Leave();
    // The folder steps of a load come first, as for every load.
    if (!prepared) {
      start = plat::GetTickCount();
      if (const HRESULT hr = PrepareFolder(); FAILED(hr)) return hr;
      prepared = true;
    }
    if (const HRESULT hr = Request(kTakeHold, start); FAILED(hr)) return hr;
  }
  return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

namespace {

// Sets the request slot again on every way out of a request that took it.
class SlotTaken {
 public:
  explicit SlotTaken(CPluginEvent& slot) : slot_(slot) {}
  ~SlotTaken() { slot_.Set(); }
  SlotTaken(const SlotTaken&) = delete;
  SlotTaken& operator=(const SlotTaken&) = delete;

 private:
  CPluginEvent& slot_;
};

}  // namespace

HRESULT CKivUidTsbDataMgr::Request(int32_t code, DWORD startTick) {
  {
    // While this instance's worker holds the save mutex nobody else can change the file.
    plat::CriticalSectionLock lock(tableLock);
    if (Holding() && known.Current()) return code == kTakeHold ? S_OK : S_FALSE;
  }
  if (!requestSlot.IsHeld()) return E_OUTOFMEMORY;
  // The slot is waited for only until this call's deadline: a request of another thread that
  // waits for a stopped holder does not make this one wait beyond its own bound.
  const DWORD slot = plat::WaitForSingleObject(requestSlot.Handle(), WaitLeft(startTick));
  if (slot == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  if (slot != WAIT_OBJECT_0) return plat::HResultFromLastError();
  SlotTaken taken(requestSlot);
  {
    plat::CriticalSectionLock lock(tableLock);
    if (Holding() && known.Current()) return code == kTakeHold ? S_OK : S_FALSE;
  }
  CProcessItem* item = new (std::nothrow) CProcessItem(code);
  if (item == nullptr) return E_OUTOFMEMORY;
  const uint64_t ticket = ++requestSerial;
  item->contextValue = static_cast<uintptr_t>(ticket);
  item->tickCount = startTick;  // the worker's wait for the mutex ends at the call's deadline
  commitDoneEvent.Reset();
  if (const HRESULT hr = PostItem(item, /*delayed=*/false, /*force=*/false); FAILED(hr)) {
    delete item;
    commitDoneEvent.Set();
    return hr;
  }
  // While the worker waits for the save mutex, this thread asks the holder for it. The answer
  // is a manual-reset event, so waiting for it in slices loses nothing. The worker's own wait
  // ends within kSaveMutexWaitMs of the call's start; once it holds the mutex for this
  // request, its reload may take up to kStopTimeoutMs more. A wait that fails ends the request
  // with its error at once (the worker's answer, when it comes, is matched to nothing).
  if (!commitDoneEvent.IsHeld()) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  return AskWhileWaiting([&](DWORD sliceMs) -> std::optional<HRESULT> {
    for (;;) {
      if (answeredSerial.load() == ticket) return holdResult.load();
      const DWORD r = plat::WaitForSingleObject(commitDoneEvent.Handle(), sliceMs);
      if (r == WAIT_TIMEOUT) break;
      if (r != WAIT_OBJECT_0) return plat::HResultFromLastError();
      if (answeredSerial.load() == ticket) return holdResult.load();
      // The late answer to a request given up on: wait on for this one's. Its answer, if it
      // came before the reset, is seen by the check above.
      commitDoneEvent.Reset();
    }
    // A worker that stops or ends drops the requests still queued unanswered: once a slice
    // finds the stop requested the request ends with E_ABORT (what the worker's wait for the
    // mutex gives at a stop), once it finds the worker ended with what a request to an ended
    // worker gets.
    if (const HANDLE stop = StopEvent();
        stop != nullptr && plat::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
      return answeredSerial.load() == ticket ? holdResult.load() : E_ABORT;
    }
    if (const HANDLE worker = ThreadHandle();
        worker == nullptr || plat::WaitForSingleObject(worker, 0) == WAIT_OBJECT_0) {
      return answeredSerial.load() == ticket ? holdResult.load()
                                             : HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID);
    }
    const DWORD elapsed = plat::GetTickCount() - startTick;
    const DWORD bound = limits.saveMutexWaitMs;
    if (elapsed >= bound + kStopTimeoutMs ||
        (elapsed >= bound + kAnswerSlackMs && servingSerial.load() != ticket)) {
      return answeredSerial.load() == ticket ? holdResult.load()
                                             : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    return std::nullopt;
  });
}

HRESULT CKivUidTsbDataMgr::Commit(bool notifyAll) {
  if (!dirty) return S_FALSE;
  if (!notifyAll) {
    ++unsavedChanges;  // one changing operation (Flush changes nothing)
    ProjectChange();
  }
  // Alone only when the count says so: a count that cannot be told (0) saves.
  if (!notifyAll && LiveInstances() == 1) return S_OK;  // the worker keeps it until asked
  const HRESULT hr = Save();
  if (SUCCEEDED(hr)) Announce();
  return hr;
}

void CKivUidTsbDataMgr::Announce() {
  if (plat::fault::Fire("AnnounceChange")) return;  // the stress checker's mutant: no notice
  if (changedEvent.IsHeld()) plat::PulseEvent(changedEvent.Handle());
}

}  // namespace kiv
