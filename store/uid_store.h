#pragma once
// The thirteen store operations over the record table. The data manager derives from this
// class and supplies the real Refresh (load when due) and Commit (save and tell the other
// processes); the defaults here keep the table in memory only.
//
// Every operation checks its arguments first (nothing changes on an argument error), then
// calls Refresh with no lock held, then works under tableLock from its lookup to the end of
// its Commit. No exception leaves an operation: running out of memory gives E_OUTOFMEMORY.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/record_table.h"
#include "store/uid_bulk.h"

namespace kiv {

class CUidStore : public CUidRecordTable {
 public:
  uint64_t GetUidCount();
  uint64_t GetDeletedUidCount();
  // A record's times are the times the data file keeps (datetime/file_time.h): AddUid, FindUid
  // and UpdateUid bring their time arguments to them before they look for, compare or store
  // anything, so two times in the same millisecond are one key in every process. A time that
  // the file cannot keep gives E_INVALIDARG, nothing changed.
  //
  // The same counts with the result of bringing the table up to date: a Refresh that failed
  // gives its error and a count of 0 (never an old or empty table's count with S_OK).
  HRESULT GetUidCount(uint64_t* countOut);
  HRESULT GetDeletedUidCount(uint64_t* countOut);
  // Finds the live record with this kind, name and time1, or adds one. S_OK: added;
  // S_FALSE: found. Arguments as CheckNewRecord checks them, else E_INVALIDARG.
  // When every identifier has been handed out: kNoIdentifierLeft, nothing changed.
  HRESULT AddUid(int32_t kind, std::u16string_view name, DATE time1, DATE time2,
                 uint64_t* idOut);
  // time1 as CheckKeyTime takes it (0.0 looks for records without a first time).
  HRESULT FindUid(int32_t kind, std::u16string_view name, DATE time1, uint64_t* idOut);
  // Any of the outputs may be null, not all four. A found record with an empty name gives an
  // empty name; the caller turns it into an empty (not a null) text.
  HRESULT GetUidInfo(uint64_t id, int32_t* kindOut, std::u16string* nameOut, DATE* time1Out,
                     DATE* time2Out);
  HRESULT GetUidList(std::vector<uint64_t>* idsOut);
  HRESULT GetDeletedUidList(std::vector<uint64_t>* idsOut);
  HRESULT IsUidDeleted(uint64_t id, int32_t* deletedOut);
  HRESULT DeleteUid(uint64_t id, bool purge);
  HRESULT DeleteUids(std::span<const uint64_t> ids, bool purge);
  // time1 as CheckKeyTime takes it; 0.0 leaves the record's time1 alone.
  HRESULT UpdateUid(uint64_t id, int32_t kind, std::u16string_view name, DATE time1,
                    uint64_t* idOut);
  HRESULT SetUidState(uint64_t id, int32_t mask, int32_t state);
  HRESULT Flush();

  // --- Bulk operations (store/uid_bulk.cpp): many records in one call.
  // AddUids adds or finds every record of `batch` as AddUid would, in order, under one
  // hold and with one commit, all or nothing; `results` has as many entries as `batch`
  // (E_INVALIDARG otherwise, nothing touched) and receives each record's outcome.
  //  - Every record is checked first, by CheckNewRecord as AddUid checks it. When any fails:
  //    that code (of the first failing record) is the result, each failing record's entry
  //    carries its own code, every other entry E_ABORT; nothing is done.
  //  - No records: S_FALSE, nothing done.
  //  - A record whose key a live record holds is found (S_FALSE, that record's id), also
  //    one added earlier in the same call; a deleted one is found first by the first deleted
  //    (not purged) record of its key, then by a live one, which stays live. So the same call
  //    made twice adds nothing the second time. Otherwise the record is added with the next
  //    identifier, deleted when its `deleted` is set.
  //  - When no identifier is left for a record (kNoIdentifierLeft), memory runs out, or the
  //    commit fails, every record appended in the call is removed again and the counters
  //    and change flags are as before the call: the result is that failure. Identifiers:
  //    every record that needs one from there on carries it; memory: the record that hit it;
  //    the others E_ABORT. A failed commit is carried by every entry.
  //  - A failed refresh or hold is the result, carried by every entry.
  // S_OK when every record was added or found.
  HRESULT AddUids(std::span<const BulkRecord> batch, std::span<BulkResult> results);
  // FindUids looks every key up as FindUid does, under one refresh and one lock: S_OK when
  // at least one key was found, S_FALSE when none; a failed refresh is the result, carried by
  // every entry. A key whose time1 CheckKeyTime refuses fails the call first (E_INVALIDARG,
  // carried by that entry, E_ABORT by the others), nothing read. `results` as for AddUids.
  HRESULT FindUids(std::span<const BulkRecord> keys, std::span<BulkResult> results);

 protected:
  // Brings the table up to date with the data file. Called with no lock held. A negative
  // result ends the operation with that code.
  virtual HRESULT Refresh();
  // Called with no lock held by every operation that may change the table. On success it
  // returns with tableLock entered once (the operation leaves it): the table may be changed
  // and committed then. A negative result ends the operation, no lock held. The default
  // refreshes and enters; the data manager also makes sure that this instance holds the save
  // mutex and that the table reflects every save completed before, and that the data file
  // has room for what the change may add: kOneLine (AddUid, UpdateUid: up to one line of the
  // longest name) or kState (deletions and states, a column of one character per record; Flush
  // adds nothing).
  enum class Growth { kOneLine, kState };
  virtual HRESULT EnterChange(Growth growth = Growth::kOneLine);
  // REQUIRES tableLock. S_FALSE when dirty is false; otherwise saves the table, tells the other
  // processes, and clears dirty once the save succeeded. Must not wait for work that itself
  // needs tableLock. notifyAll is true from Flush only.
  virtual HRESULT Commit(bool notifyAll);

 private:
  // REQUIRES tableLock. Deletes the record at pos for DeleteUid and DeleteUids: a purged record
  // stays as it is; otherwise it is marked deleted, and purged too when purge is set; a change
  // makes the table dirty.
  void MarkDeleted(size_t pos, bool purge);
  HRESULT ListIds(bool deletedOnes, std::vector<uint64_t>* idsOut);
};

// Whether a name can be stored: the data file has no escape for a tab or a CR LF pair. A lone
// CR or LF, which a loaded line may carry, can be stored.
bool IsStorableName(std::u16string_view name);

// The longest name AddUid and UpdateUid take, in UTF-16 code units; a longer one is
// E_INVALIDARG. So no change can make one record's line longer than kMaxNameChars + 128
// characters, and the data file's growth per change is bounded (a file of 4 GiB or more could
// not be loaded). Lines already in a file load whatever their length.
inline constexpr size_t kMaxNameChars = 32767;

// The one check of a new record's values, for AddUid and every other way of adding one: a
// name that is not empty, at most kMaxNameChars long and can be stored, and two times, neither
// 0.0, that the data file can keep. S_OK with time1 and time2 brought to the times the file keeps (FileTime); otherwise
// E_INVALIDARG with both unchanged.
HRESULT CheckNewRecord(std::u16string_view name, DATE& time1, DATE& time2);

// A time argument that looks for or replaces a record's time1 (FindUid, UpdateUid): 0.0 and
// -0.0 stay 0.0, the caller's "no time"; any other time is brought to the time the file keeps,
// and one that it cannot keep gives E_INVALIDARG, the time unchanged.
HRESULT CheckKeyTime(DATE& time);

// The result of AddUid when no identifier is left (the highest one has been handed out or
// loaded): HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS).
inline constexpr HRESULT kNoIdentifierLeft = static_cast<HRESULT>(0x80070103u);

}  // namespace kiv
