// The bulk operations of CUidStore: AddUids and FindUids (contracts in store/uid_store.h).
#include <new>
#include <utility>
#include <vector>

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

}  // namespace

HRESULT CUidStore::AddUids(std::span<const BulkRecord> batch, std::span<BulkResult> results) {
  if (results.size() != batch.size()) return E_INVALIDARG;
  // Each record's times as the data file keeps them (CheckNewRecord), in the batch's order.
  std::vector<std::pair<DATE, DATE>> times;
  try {
    times.resize(batch.size());
  } catch (const std::bad_alloc&) {
    FailAll(results, E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  HRESULT first = S_OK;
  for (size_t i = 0; i < batch.size(); ++i) {
    const BulkRecord& r = batch[i];
    times[i] = {r.time1, r.time2};
    results[i] = {CheckNewRecord(r.name, times[i].first, times[i].second), 0};
    if (FAILED(results[i].result) && SUCCEEDED(first)) first = results[i].result;
  }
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
  bool added = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    const BulkRecord& r = batch[i];
    uint32_t keyTag;
    const auto [time1, time2] = times[i];
    if (const size_t pos = FindByKeyLocked(r.kind, r.name, time1, &keyTag); pos != kNoPosition) {
      results[i] = {S_FALSE, At(pos).id};
      continue;
    }
    HRESULT hr = S_OK;
    if (lastId == UINT64_MAX) {
      hr = kNoIdentifierLeft;
    } else {
      try {
        UidRecord record;
        record.id = lastId + 1;
        record.kind = r.kind;
        record.name.assign(r.name);
        record.time1 = time1;
        record.time2 = time2;
        record.deleted = r.deleted;
        const size_t pos = AppendRecordOfKey(std::move(record), keyTag);
        NoteAppend(pos);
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
  if (!added) return S_OK;
  if (const HRESULT hr = Commit(false); FAILED(hr)) {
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
