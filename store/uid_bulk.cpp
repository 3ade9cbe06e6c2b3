// The bulk operations of CUidStore: AddUids and FindUids (contracts in store/uid_store.h).
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datetime/file_time.h"
#include "store/uid_store.h"

namespace kiv {
namespace {

// Leaves tableLock once on every way out of a change that EnterChange began.
class BulkChangeScope {
 public:
  explicit BulkChangeScope(plat::CriticalSection& lock) : lock_(lock) {}
  ~BulkChangeScope() { lock_.Leave(); }
  BulkChangeScope(const BulkChangeScope&) = delete;
  BulkChangeScope& operator=(const BulkChangeScope&) = delete;

 private:
  plat::CriticalSection& lock_;
};

void FailAll(std::span<BulkResult> results, HRESULT hr) {
  for (BulkResult& r : results) r = {hr, 0};
}

// The record at `failed` carries `hr`, every other one E_ABORT (not applied because of it).
void FailOne(std::span<BulkResult> results, size_t failed, HRESULT hr) {
  FailAll(results, E_ABORT);
  results[failed].result = hr;
}

// The deleted records that the call's deleted records are looked for among (the key index
// holds live records only): by key tag, the positions of the deleted records of the table
// with a tag of one of the call's deleted records, in table order, and those the call adds.
class CDeletedKeys {
 public:
  // Throws std::bad_alloc.
  void Gather(const CUidRecordTable& table, std::span<const BulkRecord> batch) {
    for (const BulkRecord& r : batch) {
      if (r.deleted) byTag_.try_emplace(CUidKeyIndex::Tag(r.kind, r.name, r.time1));
    }
    if (byTag_.empty()) return;
    for (size_t pos = 0; pos < table.Count(); ++pos) {
      const UidRecord& t = table.At(pos);
      if (!t.deleted || t.purged) continue;
      const auto it = byTag_.find(CUidKeyIndex::Tag(t.kind, t.name, t.time1));
      if (it != byTag_.end()) it->second.push_back(pos);
    }
  }
  // The first deleted record of the key; kNoPosition when none.
  size_t Find(const CUidRecordTable& table, const BulkRecord& r, uint32_t tag) const {
    const auto it = byTag_.find(tag);
    if (it == byTag_.end()) return CUidRecordTable::kNoPosition;
    for (const size_t pos : it->second) {
      const UidRecord& t = table.At(pos);
      if (t.kind == r.kind && IsKeyTime(t.time1, r.time1) &&
          std::u16string_view(t.name) == r.name) {
        return pos;
      }
    }
    return CUidRecordTable::kNoPosition;
  }
  // A deleted record of the call's, added at pos. Throws std::bad_alloc.
  void Note(uint32_t tag, size_t pos) { byTag_[tag].push_back(pos); }

 private:
  std::unordered_map<uint32_t, std::vector<size_t>> byTag_;
};

}  // namespace

HRESULT CUidStore::AddUids(std::span<const BulkRecord> batch, std::span<BulkResult> results) {
  if (results.size() != batch.size()) return E_INVALIDARG;
  // The batch with each record's times as the data file keeps them (CheckNewRecord): from
  // here on, `batch` is this copy.
  std::vector<BulkRecord> kept;
  try {
    kept.assign(batch.begin(), batch.end());
  } catch (const std::bad_alloc&) {
    FailAll(results, E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  HRESULT first = S_OK;
  for (size_t i = 0; i < kept.size(); ++i) {
    BulkRecord& r = kept[i];
    results[i] = {CheckNewRecord(r.name, r.time1, r.time2), 0};
    if (FAILED(results[i].result) && SUCCEEDED(first)) first = results[i].result;
  }
  batch = kept;
  if (FAILED(first)) {
    for (BulkResult& r : results) {
      if (SUCCEEDED(r.result)) r.result = E_ABORT;
    }
    return first;
  }
  if (batch.empty()) return S_FALSE;
  if (const HRESULT hr = EnterChange(); FAILED(hr)) {
    FailAll(results, hr);
    return hr;
  }
  BulkChangeScope scope(tableLock);
  const AppendMark mark = MarkAppends();
  CDeletedKeys deletedKeys;
  try {
    deletedKeys.Gather(*this, batch);
  } catch (const std::bad_alloc&) {
    FailAll(results, E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  bool added = false;
  bool outOfIds = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    const BulkRecord& r = batch[i];
    uint32_t keyTag;
    // A deleted record is found by a deleted record of its key first, then by a live one.
    size_t found = kNoPosition;
    if (r.deleted) {
      keyTag = CUidKeyIndex::Tag(r.kind, r.name, r.time1);
      found = deletedKeys.Find(*this, r, keyTag);
    }
    if (found == kNoPosition) found = FindByKeyLocked(r.kind, r.name, r.time1, &keyTag);
    if (found != kNoPosition) {
      results[i] = {S_FALSE, At(found).id};
      continue;
    }
    HRESULT hr = S_OK;
    if (lastId == UINT64_MAX) {
      // Every later record that needs an identifier is refused with it too, so that a caller
      // that sends the others again does not meet it once per record.
      outOfIds = true;
      results[i] = {kNoIdentifierLeft, 0};
      continue;
    } else {
      try {
        UidRecord record;
        record.id = lastId + 1;
        record.kind = r.kind;
        record.name.assign(r.name);
        record.time1 = r.time1;
        record.time2 = r.time2;
        record.deleted = r.deleted;
        const size_t pos = AppendRecordOfKey(std::move(record), keyTag);
        NoteAppend(pos);
        if (r.deleted) deletedKeys.Note(keyTag, pos);
        results[i] = {S_OK, At(pos).id};
        added = true;
      } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
      }
    }
    if (FAILED(hr)) {
      UndoAppends(mark);
      FailOne(results, i, hr);
      return hr;
    }
  }
  if (outOfIds) {
    UndoAppends(mark);
    for (BulkResult& r : results) {
      if (r.result != kNoIdentifierLeft) r = {E_ABORT, 0};
    }
    return kNoIdentifierLeft;
  }
  if (!added) return S_OK;
  if (const HRESULT hr = Commit(/*notifyAll=*/false); FAILED(hr)) {
    // A failed save leaves the data file as before the call (a rotation that fails puts the
    // data file back): the table goes back to match it.
    UndoAppends(mark);
    FailAll(results, hr);
    return hr;
  }
  return S_OK;
}

HRESULT CUidStore::FindUids(std::span<const BulkRecord> keys, std::span<BulkResult> results) {
  if (results.size() != keys.size()) return E_INVALIDARG;
  FailAll(results, S_FALSE);
  if (keys.empty()) return S_FALSE;
  // Each key's time as FindUid takes it (CheckKeyTime): one that the file cannot keep fails
  // the call before anything is read, as it fails FindUid.
  std::vector<DATE> times;
  try {
    times.resize(keys.size());
  } catch (const std::bad_alloc&) {
    FailAll(results, E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    times[i] = keys[i].time1;
    if (const HRESULT hr = CheckKeyTime(times[i]); FAILED(hr)) {
      FailOne(results, i, hr);
      return hr;
    }
  }
  if (const HRESULT hr = Refresh(); FAILED(hr)) {
    FailAll(results, hr);
    return hr;
  }
  plat::CriticalSectionLock lock(tableLock);
  HRESULT any = S_FALSE;
  for (size_t i = 0; i < keys.size(); ++i) {
    const BulkRecord& k = keys[i];
    if (const size_t pos = FindByKeyLocked(k.kind, k.name, times[i]); pos != kNoPosition) {
      results[i] = {S_OK, At(pos).id};
      any = S_OK;
    }
  }
  return any;
}

}  // namespace kiv
