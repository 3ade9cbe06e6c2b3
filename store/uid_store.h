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
  // Finds the live record with this kind, name and time1, or adds one. S_OK: added;
  // S_FALSE: found. A name that a record line cannot hold (IsStorableName): E_INVALIDARG.
  // When every identifier has been handed out: kNoIdentifierLeft, nothing changed.
  HRESULT AddUid(int32_t kind, std::u16string_view name, DATE time1, DATE time2,
                 uint64_t* idOut);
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
  // every entry. `results` as for AddUids.
  HRESULT FindUids(std::span<const BulkRecord> keys, std::span<BulkResult> results);

 protected:
  // Brings the table up to date with the data file. Called with no lock held. A negative
  // result ends the operation with that code.
  virtual HRESULT Refresh();
  // Called with no lock held by every operation that may change the table. On success it
  // returns with tableLock entered once (the operation leaves it): the table may be changed
  // and committed then. A negative result ends the operation, no lock held. The default
  // refreshes and enters; the data manager also makes sure that this instance holds the save
  // mutex and that the table reflects every save completed before.
  virtual HRESULT EnterChange();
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

// The checks of one new record, before anything else is done: S_OK, or E_INVALIDARG for an
// empty name, a name that cannot be stored (IsStorableName), or a time1 or time2 of 0.0.
// AddUid and AddUids both check with it.
HRESULT CheckNewRecord(int32_t kind, std::u16string_view name, DATE time1, DATE time2);

// Whether a name can be stored: the data file has no escape for a tab or a CR LF pair. A lone
// CR or LF, which a loaded line may carry, can be stored.
bool IsStorableName(std::u16string_view name);

// The result of AddUid when no identifier is left (the highest one has been handed out or
// loaded): HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS).
inline constexpr HRESULT kNoIdentifierLeft = static_cast<HRESULT>(0x80070103u);

}  // namespace kiv
