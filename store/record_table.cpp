/*
 * Keeps the records, the key index and the counters in step, so that lookups by id and by key
 * agree with the table after every change. FindById, FindByKey and ClearTable take tableLock
 * themselves; the other public steps assert that the caller holds it. A single append updates the
 * index at once, while a load brackets its appends with BeginBulkAppend and EndBulkAppend and
 * builds the index once at the end. Separately, the Note methods track whether the unsaved changes
 * are nothing but appends, and MarkAppends with UndoAppends rolls a run of appends back.
 */
#include "store/record_table.h"

#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include "datetime/file_time.h"
#include "platform/fault.h"

namespace kiv {

size_t CUidRecordTable::FindById(uint64_t id) {
  plat::CriticalSectionLock lock(tableLock);
  return FindByIdLocked(id);
}

size_t CUidRecordTable::FindByIdLocked(uint64_t id) const {
  assert(tableLock.IsHeldByCurrentThread());
  if (records.empty()) return kNoPosition;
  // Without strict ascent only a scan works; if an id occurs twice, the lowest position wins.
  if (!ascending) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].id == id) return i;
    }
    return kNoPosition;
  }
  const uint64_t first = records.front().id;
  // This range check also keeps the unsigned id - first below from wrapping.
  if (id < first || id > records.back().id) return kNoPosition;
  // Identifiers ascend strictly, so the record with `id` lies at most id - first positions in:
  // a table without gaps finds it at once, one with gaps searches only up to there.
  size_t low = 0;
  size_t high = records.size() - 1;
  // With ids 10, 11, 13, 14 and id 13, high is 3 and holds 14, so the search narrows to position
  // 2. Without gaps, as in 10, 11, 12, 13, id 12 gives high 2, a direct hit.
  if (id - first < high) high = static_cast<size_t>(id - first);
  if (records[high].id == id) return high;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (records[middle].id < id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return records[low].id == id ? low : kNoPosition;
}

size_t CUidRecordTable::FindByKey(int32_t kind, std::u16string_view name, DATE time1) {
  plat::CriticalSectionLock lock(tableLock);
  return FindByKeyLocked(kind, name, time1);
}

size_t CUidRecordTable::FindByKeyLocked(int32_t kind, std::u16string_view name,
                                        DATE time1) const {
  assert(tableLock.IsHeldByCurrentThread());
  const uint32_t pos = keyIndex.Find(records, kind, name, time1);
  return pos == CUidKeyIndex::kNone ? kNoPosition : pos;
}

// The tag is handed back even when nothing is found, so that a caller can pass it to
// AppendRecordOfKey without hashing the key again.
size_t CUidRecordTable::FindByKeyLocked(int32_t kind, std::u16string_view name, DATE time1,
                                        uint32_t* keyTag) const {
  assert(tableLock.IsHeldByCurrentThread());
  *keyTag = CUidKeyIndex::Tag(kind, name, time1);
  const uint32_t pos = keyIndex.Find(records, kind, name, time1, *keyTag);
  return pos == CUidKeyIndex::kNone ? kNoPosition : pos;
}

// The tag must come from this same key: slots with another tag are skipped without comparing the
// record.
size_t CUidRecordTable::FindByTagLocked(int32_t kind, std::u16string_view name, DATE time1,
                                        uint32_t keyTag) const {
  assert(tableLock.IsHeldByCurrentThread());
  const uint32_t pos = keyIndex.Find(records, kind, name, time1, keyTag);
  return pos == CUidKeyIndex::kNone ? kNoPosition : pos;
}

size_t CUidRecordTable::AppendRecord(UidRecord record) {
  return Append(std::move(record), nullptr);
}

size_t CUidRecordTable::AppendRecordOfKey(UidRecord record, uint32_t keyTag) {
  return Append(std::move(record), &keyTag);
}

size_t CUidRecordTable::Append(UidRecord record, const uint32_t* keyTag) {
  assert(tableLock.IsHeldByCurrentThread());
  if (plat::fault::Fire("AllocateMemory")) throw std::bad_alloc();
  const size_t pos = records.size();
  // This limit also keeps each position within the 32 bits of an index slot.
  if (pos >= CUidKeyIndex::kMaxEntries) throw std::bad_alloc();
  // Everything that can fail happens before the table changes.
  if (!bulkAppend) keyIndex.Reserve(pos + 1);
  // Worked out before the push, while back() is still the previous record and the id has not been
  // moved from. An equal id ends the ascent too, and later appends cannot bring it back.
  const bool stillAscending = ascending && (pos == 0 || record.id > records.back().id);
  records.push_back(std::move(record));
  ascending = stillAscending;
  const UidRecord& r = records[pos];
  if (!bulkAppend && CUidKeyIndex::Indexable(r)) {
    if (keyTag != nullptr) {
      keyIndex.Insert(*keyTag, static_cast<uint32_t>(pos));
    } else {
      keyIndex.Insert(records, static_cast<uint32_t>(pos));
    }
  }
  // A purged record counts in neither total.
  if (!r.purged) ++(r.deleted ? deletedCount : liveCount);
  if (r.id > lastId) lastId = r.id;
  if (r.oddTime) mayHoldOddTimes = true;
  return pos;
}

// Until EndBulkAppend, lookups by key do not see the records appended from here on.
void CUidRecordTable::BeginBulkAppend() {
  assert(tableLock.IsHeldByCurrentThread());
  bulkAppend = true;
}

void CUidRecordTable::EndBulkAppend(unsigned threads) {
  assert(tableLock.IsHeldByCurrentThread());
  bulkAppend = false;
  try {
    keyIndex.Rebuild(records, threads);
  } catch (const std::bad_alloc&) {
    // A failed rebuild leaves the earlier index, which lacks the bulk records. Emptying it makes
    // every key lookup miss, rather than just some; the records themselves stay.
    keyIndex.Clear();
    throw;
  }
}

// The count is the table's total, not an addition. In bulk mode the index is left out, since the
// rebuild makes its own slots.
void CUidRecordTable::ReserveRecords(size_t count) {
  assert(tableLock.IsHeldByCurrentThread());
  if (count > CUidKeyIndex::kMaxEntries) throw std::bad_alloc();
  records.reserve(count);
  if (!bulkAppend) keyIndex.Reserve(count);
}

bool CUidRecordTable::ClearTable() {
  plat::CriticalSectionLock lock(tableLock);
  const bool held = holdsActiveUnit;
  if (held) {
    ReleaseActiveUnit();
    holdsActiveUnit = false;
  }
  records.clear();
  keyIndex.Clear();
  ascending = true;
  bulkAppend = false;
  mayHoldOddTimes = false;
  liveCount = 0;
  deletedCount = 0;
  lastId = 0;
  appendIndex = 0;
  appendCount = 0;
  dirty = false;
  appendPending = false;
  return held;
}

// Both index helpers judge the record as it stands: remove before changing its state or key, add
// after.
void CUidRecordTable::IndexAdd(size_t pos) {
  if (CUidKeyIndex::Indexable(records[pos])) keyIndex.Insert(records, static_cast<uint32_t>(pos));
}

void CUidRecordTable::IndexRemove(size_t pos) {
  if (CUidKeyIndex::Indexable(records[pos])) keyIndex.Erase(records, static_cast<uint32_t>(pos));
}

void CUidRecordTable::SetDeleted(size_t pos, bool deleted) {
  assert(tableLock.IsHeldByCurrentThread());
  UidRecord& r = records[pos];
  if (r.deleted == deleted || r.purged) return;
  if (deleted) {
    // Must precede the flag: IndexRemove passes over a deleted record, and its entry would stay
    // behind.
    IndexRemove(pos);
    r.deleted = true;
    --liveCount;
    ++deletedCount;
  } else {
    r.deleted = false;
    // Entries removed earlier free their slots, so the index has room for this one.
    IndexAdd(pos);
    ++liveCount;
    --deletedCount;
  }
}

void CUidRecordTable::SetPurged(size_t pos) {
  assert(tableLock.IsHeldByCurrentThread());
  assert(records[pos].deleted);
  if (records[pos].purged) return;
  records[pos].purged = true;  // a deleted record is not indexed
  // The deletion already lowered liveCount, so only this total changes.
  --deletedCount;
}

void CUidRecordTable::NoteAppend(size_t pos) {
  assert(tableLock.IsHeldByCurrentThread());
  if (!dirty) {
    appendPending = true;
    appendCount = 0;
  }
  // From a clean table, appends at 7 and 8 leave appendIndex 8 and appendCount 2. After
  // NoteChange, a further append only keeps the table dirty.
  if (appendPending) {
    appendIndex = static_cast<uint32_t>(pos);
    ++appendCount;
  }
  dirty = true;
}

void CUidRecordTable::NoteChange() {
  assert(tableLock.IsHeldByCurrentThread());
  dirty = true;
  appendPending = false;
  appendIndex = 0;
  appendCount = 0;
}

// After a failed save the table stays dirty with no append run, so later appends are not counted
// until a save succeeds.
void CUidRecordTable::NoteSaved(bool succeeded) {
  assert(tableLock.IsHeldByCurrentThread());
  if (succeeded) dirty = false;
  appendPending = false;
  appendIndex = 0;
  appendCount = 0;
}

CUidRecordTable::AppendMark CUidRecordTable::MarkAppends() const {
  assert(tableLock.IsHeldByCurrentThread());
  AppendMark mark;
  mark.count = records.size();
  mark.liveCount = liveCount;
  mark.deletedCount = deletedCount;
  mark.lastId = lastId;
  mark.ascending = ascending;
  mark.dirty = dirty;
  mark.appendPending = appendPending;
  mark.appendIndex = appendIndex;
  mark.appendCount = appendCount;
  return mark;
}

// Only appends may lie between the mark and this call: the counters are restored wholesale, so a
// SetDeleted on an older record in between would leave them wrong. mayHoldOddTimes is not
// restored, which costs at most one needless scan.
void CUidRecordTable::UndoAppends(const AppendMark& mark) {
  assert(tableLock.IsHeldByCurrentThread());
  assert(mark.count <= records.size() && !bulkAppend);
  // Newest first: each record leaves the index while every entry after it is gone already.
  while (records.size() > mark.count) {
    IndexRemove(records.size() - 1);
    records.pop_back();
  }
  liveCount = mark.liveCount;
  deletedCount = mark.deletedCount;
  lastId = mark.lastId;
  ascending = mark.ascending;
  dirty = mark.dirty;
  appendPending = mark.appendPending;
  appendIndex = mark.appendIndex;
  appendCount = mark.appendCount;
}

namespace {

// Unlike ==, this tells 0.0 from -0.0 and finds a NaN equal to an identical NaN.
bool SameBits(DATE a, DATE b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void CUidRecordTable::TakeWrittenTimes() {
  assert(tableLock.IsHeldByCurrentThread());
  if (!mayHoldOddTimes) return;
  for (size_t pos = 0; pos < records.size(); ++pos) {
    UidRecord& r = records[pos];
    if (!r.oddTime) continue;
    r.oddTime = false;
    // time2 is not part of the key, so it changes without touching the index.
    r.time2 = WrittenTime(r.time2);
    const DATE time1 = WrittenTime(r.time1);
    if (SameBits(time1, r.time1)) continue;
    IndexRemove(pos);  // the slot it frees takes the record again: nothing is allocated
    r.time1 = time1;
    IndexAdd(pos);
  }
  mayHoldOddTimes = false;
}

void CUidRecordTable::SetKey(size_t pos, int32_t kind, std::u16string_view name, DATE time1) {
  assert(tableLock.IsHeldByCurrentThread());
  UidRecord& r = records[pos];
  CUidName newName(name);  // may throw; the record and the index are untouched
  // Erase finds the entry by hashing the record's current key, so this must run before any of the
  // three fields changes.
  IndexRemove(pos);
  r.kind = kind;
  r.name.swap(newName);
  r.time1 = time1;
  IndexAdd(pos);
}

}  // namespace kiv
