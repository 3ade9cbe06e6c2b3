#include "persistence/data_mgr.h"

#include <bit>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "folder/access.h"
#include "folder/directory.h"
#include "folder/special_folder.h"
#include "persistence/named_object_access.h"
#include "persistence/record_line.h"
#include "platform/fault.h"
#include "platform/event_log.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "platform/text.h"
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

constexpr char16_t kLogSource[] = u"KivUidTsb";
constexpr DWORD kLogEventId = 1;

std::u16string HexText(HRESULT hr) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string text = u"0x";
  for (int shift = 28; shift >= 0; shift -= 4) {
    text += digits[(static_cast<uint32_t>(hr) >> shift) & 0xF];
  }
  return text;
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
    const DWORD e = plat::GetLastError();
    namedObjects = e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
  };
  activeSemaphore.handle =
      plat::CreateSemaphoreExW(semaphoreAccess.Attributes(), kActiveUnits, kActiveUnits,
                               kActiveName, 0, semaphoreAccess.Rights());
  note(activeSemaphore.handle != nullptr);
  saveMutex.Create(mutexAccess.Attributes(), kSaveName, mutexAccess.Rights());
  note(saveMutex.IsHeld());
  changedEvent.Create(eventAccess.Attributes(), kChangedName, true, false, eventAccess.Rights());
  note(changedEvent.IsHeld());
  requireChangedEvent.Create(eventAccess.Attributes(), kRequireChangedName, true, false,
                             eventAccess.Rights());
  note(requireChangedEvent.IsHeld());
  reloadEvent.Create(nullptr, true, true);
  commitDoneEvent.Create(nullptr, true, true);
  requestSlot.Create(nullptr, false, true);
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

DWORD CKivUidTsbDataMgr::WaitLeft(DWORD startTick) const {
  const DWORD bound = limits.saveMutexWaitMs;
  const DWORD elapsed = plat::GetTickCount() - startTick;
  return elapsed >= bound ? 0 : bound - elapsed;
}

HRESULT CKivUidTsbDataMgr::TakeSaveMutex(DWORD waitMs) {
  if (!saveMutex.IsHeld()) return S_FALSE;
  // One wait, so that this instance keeps its place among the mutex's waiters; the client
  // thread that asked repeats the request to the holder meanwhile (Request).
  const DWORD r = saveHold.LockResultOr(StopEvent(), waitMs);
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

void CKivUidTsbDataMgr::CountKnownBytes() {
  projectedBytes = known.exists ? known.hash.Length() : 2;
  projectedAppends = 0;
  projectedDeleted = deletedCount;
}

void CKivUidTsbDataMgr::ProjectChange() {
  if (appendPending && appendCount > projectedAppends && appendIndex < Count() &&
      appendIndex + 1 >= appendCount) {
    // Records added (the run's last appendCount records, the last at appendIndex): their lines
    // at most (the name and every other column at its widest).
    for (size_t i = appendIndex + 1 - (appendCount - projectedAppends); i <= appendIndex; ++i) {
      projectedBytes += (At(i).name.view().size() + kLineColumnsChars) * sizeof(char16_t);
    }
    projectedAppends = appendCount;
    return;
  }
  if (!appendPending) projectedAppends = 0;
  // Any other change: at most one line of the longest name, and the state column of every
  // record that became deleted (a purge only takes away).
  projectedBytes += kMaxLineBytes;
  if (deletedCount > projectedDeleted) projectedBytes += 2 * (deletedCount - projectedDeleted);
  projectedDeleted = deletedCount;
}

HRESULT CKivUidTsbDataMgr::RoomForAChange(Growth growth) {
  const uint64_t limit = limits.fileLimitBytes;
  const uint64_t need = growth == Growth::kOneLine ? kMaxLineBytes : 0;
  if (projectedBytes + need < limit) return S_OK;
  // Near the limit: the table's file, line by line.
  try {
    uint64_t bytes = 2;
    std::u16string line;
    for (size_t i = 0; i < Count(); ++i) {
      line.clear();
      if (WriteRecordLine(At(i), line)) bytes += line.size() * sizeof(char16_t);
    }
    projectedBytes = bytes;
    projectedAppends = appendPending ? appendCount : 0;
    projectedDeleted = deletedCount;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return projectedBytes + need < limit ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
}

HRESULT CKivUidTsbDataMgr::BringCurrent() {
  CDataFileReader reader;
  HRESULT hr = S_OK;
  if (saveMutex.IsHeld()) {
    hr = RecoverCutRotation(paths);
    if (SUCCEEDED(hr)) {
      // A backup without a data file is damage: the backup comes back as the data file.
      hr = RestoreFromBackup(paths);
      if (hr == S_OK) ReportRestoredBackup();
    }
  } else if (DataFileLacking(paths) && FileExists(paths.backup.c_str())) {
    // Without the save mutex (an instance that reads only) nothing may be renamed: a folder
    // that needs its data file put back is a failed load, never an empty table.
    hr = FAILED(namedObjects) ? namedObjects : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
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
  CountKnownBytes();
  return S_FALSE;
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
      if (plat::GetTickCount() - start >= limits.saveMutexWaitMs) {
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      }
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

HRESULT CKivUidTsbDataMgr::EnterChange(Growth growth) {
  // Without all four named objects nothing keeps another instance out of a save.
  if (FAILED(namedObjects)) return namedObjects;
  DWORD start = 0;  // taken when the first round needs the worker
  // Each round either finds the hold in place or has the worker take it (and bring the table
  // up to date under it); a round is lost only when another instance's request took the hold
  // away in between. All rounds share the call's one deadline.
  bool prepared = false;
  for (int round = 0; round < 8; ++round) {
    tableLock.Enter();
    if (holdActive && tableCurrent) {
      holdForChange = false;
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
    if (holdActive && tableCurrent) return code == kTakeHold ? S_OK : S_FALSE;
  }
  if (!requestSlot.IsHeld()) return E_OUTOFMEMORY;
  // The slot is waited for only until this call's deadline: a request of another thread that
  // waits for a stopped holder does not make this one wait beyond its own bound.
  const DWORD slot = plat::WaitForSingleObject(requestSlot.Handle(), WaitLeft(startTick));
  if (slot == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  if (slot != WAIT_OBJECT_0) {
    const DWORD e = plat::GetLastError();
    return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
  }
  SlotTaken taken(requestSlot);
  {
    // While this instance's worker holds the save mutex nobody else can change the file.
    plat::CriticalSectionLock lock(tableLock);
    if (holdActive && tableCurrent) return code == kTakeHold ? S_OK : S_FALSE;
  }
  CProcessItem* item = new (std::nothrow) CProcessItem(code);
  if (item == nullptr) return E_OUTOFMEMORY;
  const uint64_t ticket = ++requestSerial;
  item->contextValue = static_cast<uintptr_t>(ticket);
  item->tickCount = startTick;  // the worker's wait for the mutex ends at the call's deadline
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
  // kSaveMutexWaitMs of the call's start; once it holds the mutex for this request, its
  // reload may take up to kStopTimeoutMs more.
  // A wait that fails ends the request with its error at once (the worker's answer, when it
  // comes, is matched to nothing).
  if (!commitDoneEvent.IsHeld()) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  const DWORD start = startTick;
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
    const DWORD elapsed = plat::GetTickCount() - start;
    const DWORD bound = limits.saveMutexWaitMs;
    if (elapsed >= bound + kStopTimeoutMs ||
        (elapsed >= bound + kAnswerSlackMs && servingSerial.load() != ticket)) {
      return answeredSerial.load() == ticket ? holdResult.load()
                                             : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    if (requireChangedEvent.IsHeld()) plat::PulseEvent(requireChangedEvent.Handle());
    repeatMs = repeatMs * 2 > kRequestRepeatMs ? kRequestRepeatMs : repeatMs * 2;
  }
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

HRESULT CKivUidTsbDataMgr::Save() {
  if (dataFolder.empty()) return E_ACCESSDENIED;
  if (!tableCurrent) return E_UNEXPECTED;  // a table that failed to load is never saved
  EnsureFolderAccess(dataFolder.c_str());
  // A rotation of this instance cut between its renames is completed first, so that the
  // complete file it left is not taken for a stale one; while it cannot be, nothing is written.
  // A data file removed from outside (the backup alone is left) is put back from the backup
  // first, so that no save deletes or replaces the backup; this table, which the save mutex
  // kept current, is then written whole.
  HRESULT hr = RecoverCutRotation(paths);
  bool restored = false;
  if (SUCCEEDED(hr)) {
    hr = RestoreFromBackup(paths);
    restored = hr == S_OK;
    if (restored) ReportRestoredBackup();
  }
  if (SUCCEEDED(hr)) hr = PrepareNewFile(paths);
  CContentHash hash;
  if (SUCCEEDED(hr)) {
    // A table without records is written as a file of just the byte-order mark: a backup
    // without a data file is always damage, never what a save leaves.
    std::u16string line;
    const bool append = !restored && appendPending && appendCount == 1 &&
                        appendIndex < Count() && known.exists && known.appendable &&
                        FileExists(paths.data.c_str()) && WriteRecordLine(At(appendIndex), line);
    if (append) {
      hash = known.hash;
      hr = WriteAppendedCopy(paths, line, hash, limits.fileLimitBytes);
    } else {
      hr = WriteWholeFile(paths.fresh, *this, hash, limits.fileLimitBytes);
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
    } else if (FileExists(paths.data.c_str()) || !FileExists(paths.backup.c_str())) {
      // What a failed save wrote is of no use to anybody (a cut rotation's complete new file,
      // beside a backup and no data file, is kept for RecoverCutRotation).
      DeleteStaleNewFile(paths);
    }
  }
  if (SUCCEEDED(hr)) {
    unsavedChanges = 0;
    CountKnownBytes();
  }
  NoteSaved(SUCCEEDED(hr));
  return hr;
}

void CKivUidTsbDataMgr::ReportToLog(WORD type, const std::u16string& text) {
  const HANDLE log = plat::RegisterEventSourceW(nullptr, kLogSource);
  if (log == nullptr) return;
  const char16_t* strings[1] = {text.c_str()};
  plat::ReportEventW(log, type, 0, kLogEventId, nullptr, 1, 0, strings, nullptr);
  plat::DeregisterEventSource(log);
}

void CKivUidTsbDataMgr::ReportLostChanges(HRESULT hr) {
  ReportToLog(EVENTLOG_ERROR_TYPE,
              u"the final save of an instance failed with " + HexText(hr) + u": " +
                  plat::Utf8ToUtf16(std::to_string(unsavedChanges)) +
                  u" changes to the records in " + dataFolder +
                  u" are lost");
}

void CKivUidTsbDataMgr::ReportRestoredBackup() {
  ReportToLog(EVENTLOG_WARNING_TYPE,
              u"the data file in " + dataFolder +
                  u" was missing beside its backup (removed from outside); the backup, the last "
                  u"complete save but one, was put back as the data file");
}

}  // namespace kiv
