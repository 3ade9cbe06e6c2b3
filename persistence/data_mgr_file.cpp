// The data manager's load and save of the data file (BringCurrent, Save), the bound that keeps
// the file loadable, and the entries it makes in the system's log.
#include "persistence/data_mgr.h"

#include <cassert>
#include <new>
#include <string>

#include "folder/access.h"
#include "folder/directory.h"
#include "persistence/record_line.h"
#include "platform/event_log.h"
#include "platform/text.h"

namespace kiv {
namespace {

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

}  // namespace

CKivUidTsbDataMgr::LoadCounts CKivUidTsbDataMgr::Loads() {
  plat::CriticalSectionLock lock(tableLock);
  return loads;
}

void CKivUidTsbDataMgr::CountKnownBytes() {
  assert(tableLock.IsHeldByCurrentThread());
  projectedBytes = known.Bytes();
  projectedAppends = 0;
  projectedDeleted = deletedCount;
}

void CKivUidTsbDataMgr::ProjectChange() {
  assert(tableLock.IsHeldByCurrentThread());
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
  assert(tableLock.IsHeldByCurrentThread());
  assert(Holding() && known.Current());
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
  assert(tableLock.IsHeldByCurrentThread());
  assert(hold != Hold::kNone || !saveMutex.IsHeld());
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
  CKnownFile::Reading reading = CKnownFile::Reading::kWhole;
  if (SUCCEEDED(hr)) hr = known.Compare(reader, *this, &reading);
  if (FAILED(hr)) {
    known.LoadFailed();
    return hr;
  }
  if (reading == CKnownFile::Reading::kSame) return S_FALSE;
  if (reading == CKnownFile::Reading::kWhole) {
    // Unsaved changes cannot be pending here: they keep the save mutex, and with it the file.
    ClearTable();
  }
  AcquireActiveUnit();
  hr = reader.AppendRecords(*this);
  if (FAILED(hr)) {
    ClearTable();
    AcquireActiveUnit();
    known.LoadFailed();
    return hr;
  }
  ++(reading == CKnownFile::Reading::kAppended ? loads.appended : loads.whole);
  known.Loaded(reader, *this);
  CountKnownBytes();
  return S_FALSE;
}

HRESULT CKivUidTsbDataMgr::Save() {
  assert(tableLock.IsHeldByCurrentThread());
  assert(hold == Hold::kKept);
  if (dataFolder.empty()) return E_ACCESSDENIED;
  if (!known.Current()) return E_UNEXPECTED;  // a table that failed to load is never saved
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
                        appendIndex < Count() && known.Appendable() &&
                        FileExists(paths.data.c_str()) && WriteRecordLine(At(appendIndex), line);
    if (append) {
      hash = known.Hash();
      hr = WriteAppendedCopy(paths, line, hash, limits.fileLimitBytes);
    } else {
      hr = WriteWholeFile(paths.fresh, *this, hash, limits.fileLimitBytes);
    }
    if (SUCCEEDED(hr)) hr = RotateIntoPlace(paths);
    if (SUCCEEDED(hr)) {
      // The file now holds every record's times as their millisecond's text: hold what a load
      // of it gives, as every other instance will.
      if (!append) TakeWrittenTimes();
      known.Saved(*this, hash, append ? &line : nullptr);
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
