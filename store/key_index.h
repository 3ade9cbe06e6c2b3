#pragma once
// An index of the live records by (kind, name, time1), so that FindByKey costs O(1) on average
// instead of a scan of the table.
//
// Contract: Find gives exactly what a scan of the table from position 0 would give: the
// smallest position among the live records whose kind and name are equal code unit by code
// unit and whose time1 is the key's time (IsKeyTime: equal as a double — a NaN equals nothing,
// 0.0 equals -0.0 — or a loaded time that the file keeps as the key's time, 0.0 included).
// That holds as long as the index holds exactly the live records whose time1 is not a NaN;
// the record table keeps it so on every change (see record_table.h).
//
// Open addressing with linear probing over 8-byte slots; entries are table positions, so a
// lookup reads the records it compares against from the table it is given.
#include <cstdint>
#include <string_view>
#include <vector>

#include "datetime/file_time.h"
#include "store/large_block.h"
#include "store/record_array.h"
#include "store/uid_record.h"

namespace kiv {

class CUidKeyIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The most entries the index can hold (half of 2^32 slots).
  static constexpr size_t kMaxEntries = size_t{1} << 31;

  // Whether a record of this state and time belongs in the index.
  static bool Indexable(const UidRecord& r);

  void Clear();
  // Makes room for `count` entries, so that as many Insert calls cannot fail.
  // Throws std::bad_alloc, with the index unchanged.
  void Reserve(size_t count);
  // The key's tag: what Find and Insert compute from the key, for a caller that needs both
  // (a find then an add of the same key hashes it once). The time goes in as its millisecond
  // (MillisecondOf; a time outside that range, which a loaded record may hold and the file
  // keeps as no time, as 0.0's), so that the times of one key hash alike. The second form
  // takes the millisecond of time1 in its place: a caller that brings a client's time to the
  // time the file keeps (FileTime) has it before the kept DATE, and the lookup's memory access
  // need not wait for that DATE.
  static uint32_t Tag(int32_t kind, std::u16string_view name, DATE time1);
  static uint32_t Tag(int32_t kind, std::u16string_view name, const MillisecondTime& time1);
  // Adds position `pos`, whose record is indexable. Needs room (Reserve). The second form takes
  // the tag of the record's key (Tag), which it must be.
  void Insert(const UidRecords& records, uint32_t pos);
  void Insert(uint32_t tag, uint32_t pos);
  // Replaces the index by one of every indexable record of `records` (a load of many records),
  // with the capacity that inserting them one by one would give. On one thread the entries go
  // in in the order of their home slots, so that the slots are written front to back. On
  // several (a large table), the records are hashed in slices of positions and the slots filled
  // in ranges, one range per task, each range's entries in table order; an entry whose probe
  // runs past the end of its range is placed after all ranges, in table order. The layout may
  // then differ from the one-thread build, but every entry still lies in the run of occupied
  // slots from its home slot on, so Find and Erase give the same results. Throws
  // std::bad_alloc, with the index unchanged.
  void Rebuild(const UidRecords& records, unsigned threads = 1);
  // Removes position `pos`; the record must still hold the key it was inserted with.
  void Erase(const UidRecords& records, uint32_t pos);
  uint32_t Find(const UidRecords& records, int32_t kind, std::u16string_view name,
                DATE time1) const;
  // Find with the key's tag given (Tag of the same key).
  uint32_t Find(const UidRecords& records, int32_t kind, std::u16string_view name, DATE time1,
                uint32_t tag) const;

 private:
  struct Slot {
    uint32_t pos;  // kNone when empty
    uint32_t tag;  // low 32 bits of the key's hash
  };
  using SlotArray = std::vector<Slot, LargeBlockAllocator<Slot>>;
  struct Build;

  // timeKey: the time's millisecond or bits, as Tag makes it; never a DATE converted.
  static uint64_t Hash(int32_t kind, std::u16string_view name, uint64_t timeKey);
  static uint64_t Hash(int32_t kind, std::u16string_view name, DATE time1) = delete;
  static bool Matches(const UidRecord& r, int32_t kind, std::u16string_view name, DATE time1);
  static size_t CapacityFor(size_t entries);
  void Rehash(size_t capacity);
  void RebuildOnThreads(const UidRecords& records, unsigned threads);
  void Place(uint32_t tag, uint32_t pos);

  // Capacity is 0 or a power of two of at most 2^32 slots, at most half full. The home slot of
  // an entry is its tag masked by the capacity, so growing needs no access to the records.
  SlotArray slots_;
  size_t used_ = 0;
};

}  // namespace kiv
