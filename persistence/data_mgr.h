#pragma once
// CKivUidTsbDataMgr: the record table of one process, kept in step with the one data file that
// every process on the machine shares. An instance here means one data manager, and so one
// process (two in one process behave as two instances: the save mutex belongs to a thread).
//
// The instances coordinate through four machine-wide named objects:
//   "Global\KivUidTsbData_Mut_Save"            the save mutex: whoever reads or writes the file
//                                              holds it; an instance's worker takes it (for a
//                                              load, or from before its first unsaved change
//                                              until it saved);
//   "Global\KivUidTsbData_Evt_RequireChanged"  pulsed by an instance whose worker waits for
//                                              the save mutex: the holder saves and lets it go;
//   "Global\KivUidTsbData_Evt_Changed"         pulsed after a save: the others reload before
//                                              their next operation;
//   "Global\KivUidTsbData_Sem_Active"          each loaded instance takes one unit; the taken
//                                              units count the live instances.
//
// What holds (the protocol's properties):
//  - A change is made only while this instance holds the save mutex and its table reflects the
//    data file as it is (checked by the file's digest when the hold is taken), so no
//    identifier is handed out twice and no save writes over another's. The worker gives the
//    mutex up only after its changes are saved; a save that fails keeps the hold, so the
//    change is not lost to a reload.
//  - Nobody waits for the save mutex without limit, and waiters are served in turn: only the
//    worker waits for it, in one wait (with its stop event) that keeps its place among the
//    waiters; the client thread whose request it serves pulses the require-changed event
//    meanwhile, again after 1, 2, 4 ... ms, at most every kRequestRepeatMs, so a holder that
//    was busy at the first pulse sees a later one. After kSaveMutexWaitMs the operation fails
//    with HRESULT_FROM_WIN32(ERROR_TIMEOUT); a stop ends the wait with E_ABORT, and so the
//    wait of a client whose request was still queued (the worker drops it unanswered); a
//    worker that ended on its own ends it with HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID).
//  - Every call's wait for the save mutex is bounded by kSaveMutexWaitMs from the call's start,
//    however many threads of the instance wait at once: one request of the instance is in
//    flight at a time (the request slot), a thread waits for the slot only until its own
//    deadline, and the worker's wait for the mutex ends at the deadline of the request it
//    serves. Only once the worker holds the mutex for a request may its reload run past the
//    deadline (at most kStopTimeoutMs more). So a holder that is stopped (SIGSTOP, a debugger)
//    makes every call of the others fail with HRESULT_FROM_WIN32(ERROR_TIMEOUT) after about
//    kSaveMutexWaitMs, never later.
//  - A thread that holds tableLock never waits for the save mutex nor for the worker; the
//    worker takes the mutex with no lock held, and a client thread waits for the request slot
//    with no lock held, so the client threads and the worker of one process cannot wait for
//    each other in a cycle.
//  - Fail closed: an instance that could not open or create all four named objects refuses
//    every change (and Flush) with the error the first failing creation gave; it reads from the
//    file all the same. Without them it could not keep another instance out of a save.
//  - A change prepares the data folder as a load does (EnsureFolderAccess): a folder that
//    cannot be made ready refuses loads and changes alike with E_ACCESSDENIED.
//  - No change makes the data file unloadable: a file of kLoadableLimitBytes (4 GiB) or more is
//    never loaded, so a change is refused with HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), nothing
//    changed, when the table's file could then reach it. No change grows the file by more than
//    kMaxLineBytes (the longest name, kMaxNameChars, is an argument check), so the bound is the
//    file's exact size at the last load, save or count, plus the longest lines the records
//    added since could have (their names and the widest other columns), kMaxLineBytes for
//    every other change (and the state column of the records it deleted), and kMaxLineBytes
//    for the next change; only near the limit is the table's file size counted exactly. The
//    last kMaxLineBytes below the limit are left to deletions and state changes (which add one
//    character per record), so that room can always be made by deleting and purging.
//  - A change notice that was missed is made up for: an operation compares the data file's
//    stamp (size and times, FileStamp) with the one this instance last saw every
//    kStampCheckMs, and reloads when they differ.
//  - A failed load leaves the table marked not current: no change is made and nothing is
//    saved until a later load succeeds, which the next operation tries.
//  - A lone instance (live count 1) keeps its changes unsaved, holding the save mutex, until
//    another instance asks for the file, Flush, or its end (the worker saves on its way out).
//    With other instances live, or a count that cannot be told, every change is saved before
//    its operation returns.
//
// Each named object's access list lets Everyone wait on it and change its state, nothing else
// (named_object_access.h); an instance opens the existing objects asking for just that.
//
// Lock order: the save mutex, then tableLock (store/record_table.h), then the worker's own.
// The request slot is waited for with no other lock held and held across no lock of this
// class.
//
// Where it lives: data_mgr.cpp the hold protocol of the client threads (Load, Refresh,
// EnterChange, Request, Commit); data_mgr_worker.cpp the worker's side of it;
// data_mgr_file.cpp the load and the save (BringCurrent, Save) and the file's size bound;
// known_file.h what the table is the image of.
#include <atomic>
#include <string>

#include "persistence/data_file.h"
#include "persistence/known_file.h"
#include "platform/handle.h"
#include "store/uid_store.h"
#include "thread/plugin_handle.h"
#include "thread/plugin_thread.h"

namespace kiv {

class CKivUidTsbDataMgr : public CUidStore, public CPluginThread<CKivUidTsbDataMgr> {
 public:
  static constexpr DWORD kStopTimeoutMs = 20000;
  static constexpr DWORD kSaveMutexWaitMs = 20000;
  static constexpr DWORD kRequestRepeatMs = 50;
  static constexpr DWORD kStampCheckMs = 100;
  // A line's characters besides its name, at most (state, both identifier columns, kind,
  // both times, the tabs and CR LF take 106), and the most one change adds to the data file: a
  // line with the longest name.
  static constexpr uint64_t kLineColumnsChars = 128;
  static constexpr uint64_t kMaxLineBytes = (kMaxNameChars + kLineColumnsChars) * sizeof(char16_t);
  // How long past its deadline a client waits for the worker's answer when the worker has not
  // taken the mutex for it: the worker's own wait ends at the same deadline.
  static constexpr DWORD kAnswerSlackMs = 200;
  // How long a hold taken for a change is kept from other instances' requests until the
  // change is made, so that busy instances cannot take it from each other in turn for ever.
  static constexpr DWORD kHoldForChangeMs = 1000;
  // How many times EnterChange has the worker take the hold before it gives up (a round is
  // lost only when another instance's request took the hold away in between).
  static constexpr int kHoldRounds = 8;
  // The worker's item codes: "take the save mutex for a change" (the commit request, which
  // keeps the hold), and "load under the save mutex" (which gives it back unless it was held).
  static constexpr int32_t kTakeHold = 0;
  static constexpr int32_t kLoadFile = 1;

  // The machine's data folder (below the common application-data folder).
  CKivUidTsbDataMgr();
  // Another data folder, ending with a backslash (tools, tests); the named objects are the
  // machine's all the same. Nothing is read before the first operation.
  explicit CKivUidTsbDataMgr(std::u16string folder);
  // The bounds of an instance; the product's are the defaults, tests shorten them.
  struct Limits {
    DWORD saveMutexWaitMs = kSaveMutexWaitMs;  // a call's wait for the save mutex
    DWORD stopTimeoutMs = kStopTimeoutMs;      // the teardown's wait before it waits again
    uint64_t fileLimitBytes = kLoadableLimitBytes;  // the data file stays below it
  };
  CKivUidTsbDataMgr(std::u16string folder, const Limits& limits);
  ~CKivUidTsbDataMgr() override;

  // Makes the table reflect the data file. S_FALSE when it does (also when there is no file);
  // E_ACCESSDENIED when the folder is missing from the settings or cannot be made ready; the
  // HRESULT of a failed open, size query or read; HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  // E_OUTOFMEMORY; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the save mutex did not come; E_ABORT
  // when the instance stops. An instance whose worker could not be started loads all the same,
  // on the calling thread (its changes fail: nobody can hold the mutex for them).
  // After a failure the table is not current until a later load succeeds.
  HRESULT Load();
  // The number of live instances on the machine (those that have loaded), this one included
  // when it has; 0 when it cannot be told.
  LONG LiveInstances();

  const std::u16string& DataFolder() const { return dataFolder; }

  // How this instance's loads went: the whole file parsed, or only lines appended to the file
  // it knew (the rest kept from its table). A load that found the known file unchanged counts
  // in neither.
  struct LoadCounts {
    uint64_t whole = 0;
    uint64_t appended = 0;
  };
  LoadCounts Loads();

  bool ProcessItem(CProcessItem* item) override;

 protected:
  HRESULT Refresh() override;
  HRESULT EnterChange(Growth growth) override;
  HRESULT Commit(bool notifyAll) override;
  // REQUIRES tableLock and the hold kKept. Writes the table: one line appended to a copy of
  // the data file when the only change is one added record, otherwise the whole file; then
  // the rotation. S_OK (a table without records is written as just the byte-order mark), or
  // the failure (dirty stays set).
  virtual HRESULT Save();
  void ReleaseActiveUnit() override;

 private:
  // The hold: whether this instance holds the save mutex, and what for. Under tableLock; the
  // worker moves it (and LoadWithoutWorker, when no worker ever ran), but for EnterChange's
  // kForChange -> kKept.
  //
  //   kNone ----- the mutex taken (TakeHold, LoadUnderMutex, LoadWithoutWorker) ----> kLoading
  //   kLoading -- the load's end, or TakeHold's failed load; the mutex given back ---> kNone
  //   kLoading -- TakeHold's load succeeded (holdTick := now) -----------------------> kForChange
  //   kForChange  EnterChange found it: the change goes ahead -------------------------> kKept
  //   kForChange, kKept -- AnswerRequest once nothing is unsaved (kForChange only
  //                        kHoldForChangeMs after holdTick), SaveAndLetGo at the end --> kNone
  //
  // kLoading begins and ends within one tableLock scope: nobody else ever sees it. In
  // kForChange and kKept the table is current. Unsaved changes (dirty) exist only in kKept (a
  // failed save stays there), and after a failed final save, whose loss is logged.
  enum class Hold { kNone, kLoading, kForChange, kKept };
  // REQUIRES tableLock. The worker holds the save mutex for this instance's changes.
  bool Holding() const { return hold == Hold::kForChange || hold == Hold::kKept; }

  bool AcquireActiveUnit();
  // Worker, no lock held: takes the save mutex into saveHold in one wait, without pulsing.
  // S_OK; S_FALSE when there is no save mutex (the work goes on without it); E_ABORT at a stop;
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT) after kSaveMutexWaitMs; another failure.
  HRESULT TakeSaveMutex(DWORD waitMs);
  // How long the worker may still wait for the save mutex for a request made at `startTick`.
  DWORD WaitLeft(DWORD startTick) const;
  // Client thread, no lock held: the folder steps a load takes first (EnsureFolderAccess).
  // S_OK, or E_ACCESSDENIED when the folder is not set or cannot be made ready.
  HRESULT PrepareFolder();
  // REQUIRES tableLock and, when there is a save mutex, a hold other than kNone. Reads the
  // data file and rebuilds the table when it is not the file last seen. When the file is that
  // file (byte for byte, by its digest) plus appended lines and the table is that file's image
  // (CKnownFile), only the appended lines are parsed and appended to the table; any other
  // difference loads the whole file.
  HRESULT BringCurrent();
  // REQUIRES tableLock, the hold and a current table. S_OK when one more change of this kind
  // cannot make the file reach fileLimitBytes: a kOneLine change needs kMaxLineBytes of room,
  // a kState change only a file below the limit (what it adds, a character per record, comes
  // out of the last kMaxLineBytes, which no line change uses; a save that would still reach
  // the limit fails, nothing written). HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) when it could;
  // E_OUTOFMEMORY when the exact count cannot be made.
  HRESULT RoomForAChange(Growth growth);
  // REQUIRES tableLock. The file's size as known exactly now (after a load or a save).
  void CountKnownBytes();
  // REQUIRES tableLock, after a change: raises projectedBytes by what it may have added.
  void ProjectChange();
  // Client thread, no lock held: has the worker serve item `code` (kTakeHold, kLoadFile) and
  // asks the holder for the mutex while it waits for the answer (AskWhileWaiting). S_OK (hold)
  // or S_FALSE (load) at once when the hold is in place and the table current. `startTick`:
  // when the call began; the wait for the save mutex ends kSaveMutexWaitMs after it.
  HRESULT Request(int32_t code, DWORD startTick);
  // Client thread, no lock held, when no worker ever ran (it could not be started): the load
  // takes the save mutex on this thread, on a handle of its own, asking the holder for it
  // meanwhile (AskWhileWaiting), and gives it back. Results as Load's.
  HRESULT LoadWithoutWorker();
  // Client thread, no lock held: waits for what the hold brings while it asks the holder of the
  // save mutex for it. poll(sliceMs) waits up to sliceMs and gives the result to end with, or
  // nothing to go on; the slices are 0, 1, 2, 4 ... ms, at most kRequestRepeatMs, and the
  // require-changed event is pulsed after each that went on, so that a holder busy at one pulse
  // (or keeping a hold for its change) sees a later one.
  template <typename Poll>
  HRESULT AskWhileWaiting(Poll poll);
  // Worker: the commit request, a load, a request of another instance, the end.
  HRESULT TakeHold(DWORD waitMs, uint64_t ticket);
  HRESULT LoadUnderMutex(DWORD waitMs, uint64_t ticket);
  void AnswerRequest();
  void SaveAndLetGo();
  void Announce();
  // Entries in the system's log (platform/event_log.h): the final save failed, with the number
  // of changing operations whose changes are lost; a backup was put back as the data file.
  void ReportToLog(WORD type, const std::u16string& text);
  void ReportLostChanges(HRESULT hr);
  void ReportRestoredBackup();

  const Limits limits;
  std::u16string dataFolder;
  DataFilePaths paths;
  plat::UniqueHandle activeSemaphore;
  CPluginMutex saveMutex;                 // waited for by the worker only
  CPluginMutexLock saveHold{&saveMutex};  // the worker's acquisitions; touched by the worker only
  CPluginEvent changedEvent;
  CPluginEvent requireChangedEvent;
  CPluginEvent reloadEvent;      // manual-reset, starts set: load before the next operation
  CPluginEvent commitDoneEvent;  // manual-reset: the worker answered a request
  // Auto-reset, starts set: the one request of this instance in flight is that of the thread
  // whose wait took it; it is set again when that request ends.
  CPluginEvent requestSlot;
  // S_OK when all four named objects were opened or created; otherwise the HRESULT of the first
  // creation that failed, which every change returns.
  HRESULT namedObjects = S_OK;
  // The worker's answer: holdResult, then answeredSerial (the serial of the request it
  // answers), then commitDoneEvent set. A request matches the serial it posted, so that the
  // late answer to a request given up on is never taken for the answer to a later one.
  uint64_t requestSerial = 0;  // by the thread that holds the request slot
  std::atomic<HRESULT> holdResult{S_OK};
  std::atomic<uint64_t> answeredSerial{0};
  // The serial of the request for which the worker holds the save mutex and brings the table
  // up to date: its client waits for that beyond its deadline.
  std::atomic<uint64_t> servingSerial{0};
  std::atomic<DWORD> lastStampCheck{0};
  // Under tableLock.
  Hold hold = Hold::kNone;
  DWORD holdTick = 0;           // when the kForChange hold was taken
  uint64_t unsavedChanges = 0;  // changing operations since the last save that succeeded
  // At least the size of the file a save of the table would write: exact after a load, a
  // save or a count, then raised by every change (ProjectChange). projectedAppends records of
  // the append run and projectedDeleted deleted records are in it.
  uint64_t projectedBytes = 2;
  size_t projectedAppends = 0;
  uint64_t projectedDeleted = 0;
  CKnownFile known{paths.data};  // the file the table came from; its current and image
  LoadCounts loads;
};

}  // namespace kiv
