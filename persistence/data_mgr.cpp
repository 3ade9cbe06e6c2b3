#include "persistence/data_mgr.h"

#include <bit>
#include <new>
#include <string_view>
#include <utility>

#include "folder/access.h"
#include "folder/directory.h"
#include "folder/special_folder.h"
#include "persistence/named_object_access.h"
#include "persistence/record_line.h"
#include "platform/fault.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kiv {
namespace {

constexpr char16_t kActiveName[] = u"Global\\KivUidTsbData_Sem_Active";
constexpr char16_t kSaveName[] = u"Global\\KivUidTsbData_Mut_Save";
constexpr char16_t kChangedName[] = u"Global\\KivUidTsbData_Evt_Changed";
constexpr char16_t kRequireChangedName[] = u"Global\\KivUidTsbData_Evt_RequireChanged";
constexpr char16_t kRelativeFolder[] = u"Tesqua Corporation\\Pellamar\\UID\\";
constexpr LONG kActiveUnits = 0x7FFFFFFF;

// The record reads back from its line (with its CR LF) exactly as it is in memory.
bool ReadsBackAsItIs(const UidRecord& r, std::u16string_view line) {
  if (r.purged || line.size() < 2) return false;
  const UidRecord back = ReadRecordLine(line.substr(0, line.size() - 2));
  return back.id == r.id && back.kind == r.kind && back.deleted == r.deleted &&
         back.name.view() == r.name.view() &&
         std::bit_cast<uint64_t>(back.time1) == std::bit_cast<uint64_t>(r.time1) &&
         std::bit_cast<uint64_t>(back.time2) == std::bit_cast<uint64_t>(r.time2);
}

std::u16string MachineDataFolder() {
  std::u16string folder;
  BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, folder, kRelativeFolder);
  return folder;
}

}  // namespace

CKivUidTsbDataMgr::OwnedHandle::~OwnedHandle() {
  if (handle != nullptr) plat::CloseHandle(handle);
}

CKivUidTsbDataMgr::CKivUidTsbDataMgr() : CKivUidTsbDataMgr(MachineDataFolder()) {}

CKivUidTsbDataMgr::CKivUidTsbDataMgr(std::u16string folder)
    : dataFolder(std::move(folder)), paths(DataFilePaths::In(dataFolder)) {
  // A failed creation leaves the object absent; every use tests for it.
  CNamedObjectAccess semaphoreAccess(SEMAPHORE_MODIFY_STATE);
  CNamedObjectAccess mutexAccess(MUTEX_MODIFY_STATE);
  CNamedObjectAccess eventAccess(EVENT_MODIFY_STATE);
  activeSemaphore.handle =
      plat::CreateSemaphoreExW(semaphoreAccess.Attributes(), kActiveUnits, kActiveUnits,
                               kActiveName, 0, semaphoreAccess.Rights());
  saveMutex.Create(mutexAccess.Attributes(), kSaveName, mutexAccess.Rights());
  changedEvent.Create(eventAccess.Attributes(), kChangedName, true, false, eventAccess.Rights());
  requireChangedEvent.Create(eventAccess.Attributes(), kRequireChangedName, true, false,
                             eventAccess.Rights());
  reloadEvent.Create(nullptr, true, true);
  commitDoneEvent.Create(nullptr, true, true);
  Start(kStopTimeoutMs);
}

CKivUidTsbDataMgr::~CKivUidTsbDataMgr() {
  // The worker saves what is pending and gives the save mutex up on its way out (kEnding).
  RequestStop();
  Stop(kStopTimeoutMs);
  ClearTable();
}

LONG CKivUidTsbDataMgr::LiveInstances() {
  if (activeSemaphore.handle == nullptr) return 0;
  if (plat::WaitForSingleObject(activeSemaphore.handle, 0) != WAIT_OBJECT_0) return 0;
  LONG previous = 0;
  if (!plat::ReleaseSemaphore(activeSemaphore.handle, 1, &previous)) return 0;
  return (kActiveUnits - 1) - previous;
}

bool CKivUidTsbDataMgr::AcquireActiveUnit() {
  if (!holdsActiveUnit && activeSemaphore.handle != nullptr) {
    // 2^31 - 1 units: the wait never has to block.
    holdsActiveUnit = plat::WaitForSingleObject(activeSemaphore.handle, 0) == WAIT_OBJECT_0;
  }
  return holdsActiveUnit;
}

void CKivUidTsbDataMgr::ReleaseActiveUnit() {
  if (activeSemaphore.handle != nullptr) plat::ReleaseSemaphore(activeSemaphore.handle, 1, nullptr);
}

HRESULT CKivUidTsbDataMgr::TakeSaveMutex() {
  if (!saveMutex.IsHeld()) return S_FALSE;
  // One wait, so that this instance keeps its place among the mutex's waiters; the client
  // thread that asked repeats the request to the holder meanwhile (Request).
  const DWORD r = saveHold.LockResultOr(StopEvent(), kSaveMutexWaitMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return S_OK;
  if (r == WAIT_OBJECT_0 + 1) return E_ABORT;
  if (r == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  const DWORD e = plat::GetLastError();
  return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

CKivUidTsbDataMgr::LoadCounts CKivUidTsbDataMgr::Loads() {
  plat::CriticalSectionLock lock(tableLock);
  return loads;
}

bool CKivUidTsbDataMgr::TableIsKnownImage() const {
  return known.image && !dirty && Count() == known.count && lastId == known.lastId &&
         liveCount + deletedCount == Count();
}

HRESULT CKivUidTsbDataMgr::BringCurrent() {
  CDataFileReader reader;
  HRESULT hr = RecoverCutRotation(paths);
  if (SUCCEEDED(hr)) hr = reader.Open(paths.data);
  bool appendOnly = false;
  if (SUCCEEDED(hr) && tableCurrent && known.exists == reader.Exists()) {
    if (!reader.Exists()) {
      known.stamp = StampOf(paths.data);
      return S_FALSE;  // still no file
    }
    const uint64_t knownBytes = known.hash.Length();
    // The same file, or (only when the table is still its image) that file with lines added.
    if (reader.Size() == knownBytes ||
        (reader.Size() > knownBytes && known.appendable && TableIsKnownImage())) {
      hr = reader.SkipPrefix(known.hash);
      if (hr == S_OK && reader.Size() == knownBytes) {
        known.stamp = StampOf(paths.data);
        return S_FALSE;
      }
      appendOnly = hr == S_OK;
    }
  }
  if (FAILED(hr)) {
    tableCurrent = false;
    return hr;
  }
  if (!appendOnly) {
    // Unsaved changes cannot be pending here: they keep the save mutex, and with it the file.
    ClearTable();
  }
  AcquireActiveUnit();
  hr = reader.AppendRecords(*this);
  if (FAILED(hr)) {
    ClearTable();
    AcquireActiveUnit();
    tableCurrent = false;
    return hr;
  }
  ++(appendOnly ? loads.appended : loads.whole);
  known.exists = reader.Exists();
  known.appendable = reader.EndsWithWholeLine();
  known.image = true;
  known.count = Count();
  known.lastId = lastId;
  known.hash = reader.Hash();
  known.stamp = StampOf(paths.data);
  tableCurrent = true;
  return S_FALSE;
}

HRESULT CKivUidTsbDataMgr::Load() {
  if (dataFolder.empty()) return E_ACCESSDENIED;
  if (!EnsureFolderAccess(dataFolder.c_str())) return E_ACCESSDENIED;
  // The worker takes the save mutex for the load and gives it back (Request, LoadUnderMutex).
  const HRESULT hr = Request(kLoadFile);
  return hr == HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID) ? LoadWithoutWorker() : hr;
}

HRESULT CKivUidTsbDataMgr::LoadWithoutWorker() {
  // The wrapper counts the acquisitions of one thread: this thread waits on a handle of its own.
  CPluginMutex mutex;
  if (saveMutex.IsHeld()) {
    mutex.Create(nullptr, kSaveName);
    if (!mutex.IsHeld()) {
      const DWORD e = plat::GetLastError();
      return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
    }
  }
  CPluginMutexLock local(&mutex);
  if (mutex.IsHeld()) {
    // Nobody else can ask the holder while this thread waits: it asks between short waits.
    const DWORD start = plat::GetTickCount();
    DWORD repeatMs = 1;
    DWORD r = local.LockResult(0);
    while (r == WAIT_TIMEOUT) {
      if (requireChangedEvent.IsHeld()) plat::PulseEvent(requireChangedEvent.Handle());
      if (plat::GetTickCount() - start >= kSaveMutexWaitMs) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      r = local.LockResult(repeatMs);
      repeatMs = repeatMs * 2 > kRequestRepeatMs ? kRequestRepeatMs : repeatMs * 2;
    }
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) {
      const DWORD e = plat::GetLastError();
      return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
    }
  }
  plat::CriticalSectionLock lock(tableLock);
  const HRESULT hr = BringCurrent();
  return FAILED(hr) ? hr : S_FALSE;
}

HRESULT CKivUidTsbDataMgr::Refresh() {
  if (!reloadEvent.Wait(0)) {
    const DWORD now = plat::GetTickCount();
    if (now - lastStampCheck.load(std::memory_order_relaxed) < kStampCheckMs) return S_FALSE;
    lastStampCheck.store(now, std::memory_order_relaxed);
    const FileStamp stamp = StampOf(paths.data);
    plat::CriticalSectionLock lock(tableLock);
    if (tableCurrent && (holdActive || stamp == known.stamp)) return S_FALSE;
  }
  reloadEvent.Reset();
  const HRESULT hr = Load();
  if (FAILED(hr)) reloadEvent.Set();  // the next operation tries again
  return hr;
}

HRESULT CKivUidTsbDataMgr::EnterChange() {
  // Each round either finds the hold in place or has the worker take it (and bring the table
  // up to date under it); a round is lost only when another instance's request took the hold
  // away in between.
  for (int round = 0; round < 8; ++round) {
    tableLock.Enter();
    if (holdActive && tableCurrent) {
      holdForChange = false;
      return S_OK;
    }
    tableLock.Leave();
    if (const HRESULT hr = Request(kTakeHold); FAILED(hr)) return hr;
  }
  return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

HRESULT CKivUidTsbDataMgr::Request(int32_t code) {
  plat::CriticalSectionLock serial(holdRequestLock);
  {
    // While this instance's worker holds the save mutex nobody else can change the file.
    plat::CriticalSectionLock lock(tableLock);
    if (holdActive && tableCurrent) return code == kTakeHold ? S_OK : S_FALSE;
  }
  CProcessItem* item = new (std::nothrow) CProcessItem(code);
  if (item == nullptr) return E_OUTOFMEMORY;
  const uint64_t ticket = ++requestSerial;
  item->contextValue = static_cast<uintptr_t>(ticket);
  commitDoneEvent.Reset();
  if (const HRESULT hr = PostItem(item, false, false); FAILED(hr)) {
    delete item;
    commitDoneEvent.Set();
    return hr;
  }
  // While the worker waits for the save mutex, this thread asks the holder for it: again after
  // 1, 2, 4 ... ms, at most every kRequestRepeatMs, so that a holder busy at one pulse (or
  // keeping a hold for its change) sees a later one. The answer is a manual-reset event, so
  // waiting for it in slices loses nothing. The worker's own wait ends within
  // kSaveMutexWaitMs; the margin covers its reload.
  // A wait that fails ends the request with its error at once (the worker's answer, when it
  // comes, is matched to nothing).
  if (!commitDoneEvent.IsHeld()) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  const DWORD start = plat::GetTickCount();
  DWORD repeatMs = 1;
  for (;;) {
    if (answeredSerial.load() == ticket) return holdResult.load();
    const DWORD r = plat::WaitForSingleObject(commitDoneEvent.Handle(), repeatMs);
    if (r == WAIT_OBJECT_0) {
      if (answeredSerial.load() == ticket) return holdResult.load();
      // The late answer to a request given up on: wait on for this one's. Its answer, if it
      // came before the reset, is seen by the check above.
      commitDoneEvent.Reset();
      continue;
    }
    if (r != WAIT_TIMEOUT) {
      const DWORD e = plat::GetLastError();
      return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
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
    if (plat::GetTickCount() - start >= kSaveMutexWaitMs + kStopTimeoutMs) {
      return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    if (requireChangedEvent.IsHeld()) plat::PulseEvent(requireChangedEvent.Handle());
    repeatMs = repeatMs * 2 > kRequestRepeatMs ? kRequestRepeatMs : repeatMs * 2;
  }
}

HRESULT CKivUidTsbDataMgr::Commit(bool notifyAll) {
  if (!dirty) return S_FALSE;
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

HRESULT CKivUidTsbDataMgr::Save() {
  if (dataFolder.empty()) return E_ACCESSDENIED;
  if (!tableCurrent) return E_UNEXPECTED;  // a table that failed to load is never saved
  EnsureFolderAccess(dataFolder.c_str());
  // A rotation of this instance cut between its renames is completed first, so that the
  // complete file it left is not taken for a stale one; while it cannot be, nothing is written.
  HRESULT hr = RecoverCutRotation(paths);
  if (SUCCEEDED(hr)) hr = Count() == 0 ? DeleteStaleNewFile(paths) : PrepareNewFile(paths);
  CContentHash hash;
  if (SUCCEEDED(hr) && Count() == 0) {
    // No records at all: the data file becomes the backup and no data file remains.
    if (FileExists(paths.data.c_str())) {
      hr = MoveDataToBackup(paths);
    }
    if (SUCCEEDED(hr)) {
      known = KnownFile{};
      known.stamp = StampOf(paths.data);
      hr = S_FALSE;
    }
  } else if (SUCCEEDED(hr)) {
    std::u16string line;
    const bool append = appendPending && appendCount == 1 && appendIndex < Count() &&
                        known.exists && known.appendable && FileExists(paths.data.c_str()) &&
                        WriteRecordLine(At(appendIndex), line);
    if (append) {
      hash = known.hash;
      hr = WriteAppendedCopy(paths, line, hash);
    } else {
      hr = WriteWholeFile(paths.fresh, *this, hash);
    }
    if (SUCCEEDED(hr)) hr = RotateIntoPlace(paths);
    if (SUCCEEDED(hr)) {
      // A whole-file save may leave the table other than its file reads (purged records stay
      // in memory, times keep what their text rounds away): the next change loads it all.
      // An append save keeps an image an image when the one record added since reads back
      // from its line as it is and carries the highest identifier.
      known.image = append && known.image && Count() == known.count + 1 &&
                    appendIndex == known.count && lastId == At(appendIndex).id &&
                    liveCount + deletedCount == Count() && ReadsBackAsItIs(At(appendIndex), line);
      known.count = Count();
      known.lastId = lastId;
      known.exists = true;
      known.appendable = true;
      known.hash = hash;
      known.stamp = StampOf(paths.data);
      hr = S_OK;
    }
  }
  NoteSaved(SUCCEEDED(hr));
  return hr;
}

}  // namespace kiv
