#pragma once
// The record table: the in-memory form of the shared data, part of the data manager.
//
// Lock rules (tableLock):
//  - tableLock guards every member below and every record. FindById, FindByKey and ClearTable
//    take it themselves; every other member function REQUIRES tableLock held.
//  - A position is meaningful only while tableLock stays held: a load may replace the whole
//    table as soon as it is free.
//  - Lock order: the save mutex (when there is one) before tableLock; a thread that holds
//    tableLock never waits for the save mutex.
//
// Invariants:
//  1. Identifiers ascend strictly along the table for everything the store appends (a load
//     keeps the file's order and checks nothing; FindById copes with either).
//  2. lastId is at least every identifier that was loaded or handed out.
//  3. liveCount and deletedCount equal the numbers of live and of deleted records (the list
//     operations and the load recount them).
//  4. While appendPending is true, nothing changed since the last save except appendCount
//     appended records, the last of them at appendIndex. The Note* members below are the only
//     writers of dirty and the append marks besides ClearTable.
//  5. keyIndex holds exactly the live records whose time1 is not a NaN. Records are changed
//     only through the Set* members, which keep it so.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/critical_section.h"
#include "store/key_index.h"
#include "store/uid_record.h"

namespace kiv {

class CUidRecordTable {
 public:
  static constexpr size_t kNoPosition = SIZE_MAX;

  CUidRecordTable() = default;
  virtual ~CUidRecordTable() = default;
  CUidRecordTable(const CUidRecordTable&) = delete;
  CUidRecordTable& operator=(const CUidRecordTable&) = delete;

  // The position of the first record with this identifier in table order (unsigned
  // comparison); kNoPosition when absent. A binary search while the identifiers ascend
  // strictly, a scan of the whole table once a load appended them out of order or repeated.
  size_t FindById(uint64_t id);
  // The first live record, in table order, with this kind, name (code unit by code unit) and
  // time1 (double equality: a NaN matches nothing, 0.0 equals -0.0); kNoPosition when none.
  size_t FindByKey(int32_t kind, std::u16string_view name, DATE time1);
  // REQUIRES tableLock. FindById and FindByKey for a caller that holds it already. The second
  // FindByKeyLocked also gives the key's index tag, for AppendRecordOfKey.
  size_t FindByIdLocked(uint64_t id) const;
  size_t FindByKeyLocked(int32_t kind, std::u16string_view name, DATE time1) const;
  size_t FindByKeyLocked(int32_t kind, std::u16string_view name, DATE time1,
                         uint32_t* keyTag) const;
  // REQUIRES tableLock. FindByKeyLocked with the key's index tag given (CUidKeyIndex::Tag of
  // the same kind, name and time1).
  size_t FindByTagLocked(int32_t kind, std::u16string_view name, DATE time1,
                         uint32_t keyTag) const;
  // Appends `record` at the end and returns its position (the count before). Counts it as live
  // or deleted and raises lastId to its identifier; the change flags are the caller's (NoteAppend).
  // Throws std::bad_alloc with the table unchanged.
  size_t AppendRecord(UidRecord record);
  // AppendRecord of a record whose key's index tag is keyTag (from FindByKeyLocked of the same
  // kind, name and time1, or CUidKeyIndex::Tag), so that the key is not hashed again.
  size_t AppendRecordOfKey(UidRecord record, uint32_t keyTag);
  // Empties the table and resets every counter and flag. Gives back the live-instance unit
  // when it is held (ReleaseActiveUnit) and returns whether it was.
  bool ClearTable();

  // REQUIRES tableLock. Access and the only ways to change a record's key or flags.
  size_t Count() const { return records.size(); }
  const UidRecord& At(size_t pos) const { return records[pos]; }
  const UidRecords& Records() const { return records; }
  // The flag setters keep liveCount and deletedCount.
  void SetDeleted(size_t pos, bool deleted);
  void SetPurged(size_t pos);  // the record must be deleted already
  void SetKey(size_t pos, int32_t kind, std::u16string_view name, DATE time1);
  // Pre-sizes the table and its index for `count` records (a load knows its line count).
  void ReserveRecords(size_t count);
  // REQUIRES tableLock. After a whole save: the times of every record with oddTime set become
  // the DATE that a load of their written text gives (the DATE of their millisecond; 0.0 for a
  // time written as no time), and oddTime is cleared, so that this instance holds what every
  // instance that loads the file holds. Only such a record, loaded from a line the writer
  // never writes, can hold another time. Nothing to do, and no pass over the table, when no
  // such record was appended since the last call. It cannot fail.
  void TakeWrittenTimes();
  // A load of many records: between the two calls AppendRecord leaves the key index alone, and
  // EndBulkAppend builds it once for the whole table, on up to `threads` threads
  // (CUidKeyIndex::Rebuild; FindByKey must not run in between; tableLock is held throughout).
  // EndBulkAppend throws std::bad_alloc with the index empty, which the caller ends with
  // ClearTable.
  void BeginBulkAppend();
  void EndBulkAppend(unsigned threads = 1);

  // REQUIRES tableLock. A run of appends that can be taken back whole (AddUids, when its save
  // fails): MarkAppends notes the table's end, its counters and its change flags; between the
  // two calls the table may only be appended to (AppendRecord, NoteAppend, a failed save's
  // NoteSaved). UndoAppends removes the records appended since and puts every counter, lastId
  // and change flag back as the mark found them. It cannot fail.
  struct AppendMark {
    size_t count = 0;
    uint64_t liveCount = 0;
    uint64_t deletedCount = 0;
    uint64_t lastId = 0;
    bool ascending = true;
    bool dirty = false;
    bool appendPending = false;
    uint32_t appendIndex = 0;
    uint32_t appendCount = 0;
  };
  AppendMark MarkAppends() const;
  void UndoAppends(const AppendMark& mark);

  // REQUIRES tableLock. The change flags, one rule each:
  // the record at pos was added by a client: it starts or extends an append run only when
  // nothing else is unsaved, so that an append save never leaves an earlier change behind.
  void NoteAppend(size_t pos);
  // any other change: the next save writes the whole file.
  void NoteChange();
  // a save ended: the append run is over either way; dirty stays set when it failed.
  void NoteSaved(bool succeeded);

  plat::CriticalSection tableLock;
  uint64_t liveCount = 0;
  uint64_t deletedCount = 0;
  uint64_t lastId = 0;
  bool dirty = false;
  bool appendPending = false;
  uint32_t appendIndex = 0;
  uint32_t appendCount = 0;
  // Whether this instance holds one unit of the live-instance semaphore.
  bool holdsActiveUnit = false;

 protected:
  // Gives back the live-instance unit; called by ClearTable with tableLock held when
  // holdsActiveUnit is set. A table without the semaphore holds no unit.
  virtual void ReleaseActiveUnit() {}

 private:
  size_t Append(UidRecord record, const uint32_t* keyTag);
  void IndexAdd(size_t pos);
  void IndexRemove(size_t pos);

  UidRecords records;
  CUidKeyIndex keyIndex;
  bool ascending = true;  // identifiers ascend strictly along the table
  bool bulkAppend = false;
  bool mayHoldOddTimes = false;  // a record with oddTime set was appended since TakeWrittenTimes
};

}  // namespace kiv
