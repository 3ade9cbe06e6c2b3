/*
 * Turns the parallel SAFEARRAY arguments of a bulk call into records, has the store work on them
 * and hands the outcomes back as two new arrays. AddUids and FindUids take the same path:
 * ReadInput fills a BulkInput local to the call, CBulkOutArrays allocates, the store runs, and
 * Fill writes. The IUnknown methods only forward to the outer object.
 */
#include "server/kiv_uid_tsb_bulk.h"

#include <new>
#include <string_view>
#include <vector>

#include "server/bulk_args.h"

namespace kiv {
namespace {

// The records of one call, read from its arrays. times2 and states only for AddUids.
struct BulkInput {
  std::vector<int32_t> kinds;
  // The views own no characters and nothing else in this struct does, so the text behind them must
  // stay in place until the store call returns.
  std::vector<std::u16string_view> names;
  std::vector<DATE> times1;
  std::vector<DATE> times2;
  std::vector<int32_t> states;
  std::vector<BulkRecord> records;
  std::vector<BulkResult> outcomes;
};

// Counts are compared only after the arrays are read, so an unreadable array decides the result
// before a mismatch does. The kinds array sets the count: 3 kinds with 2 names give E_INVALIDARG.
HRESULT ReadInput(SAFEARRAY* kinds, SAFEARRAY* names, SAFEARRAY* times1, SAFEARRAY* times2,
                  SAFEARRAY* states, bool adding, BulkInput& in) {
  if (HRESULT hr = ReadLongArray(kinds, &in.kinds); FAILED(hr)) return hr;
  if (HRESULT hr = ReadNameArray(names, &in.names); FAILED(hr)) return hr;
  if (HRESULT hr = ReadDateArray(times1, &in.times1); FAILED(hr)) return hr;
  const size_t count = in.kinds.size();
  if (adding) {
    if (HRESULT hr = ReadDateArray(times2, &in.times2); FAILED(hr)) return hr;
    if (states != nullptr) {
      if (HRESULT hr = ReadLongArray(states, &in.states); FAILED(hr)) return hr;
    } else {
      // One zero per kind passes the count check below and reads as not deleted.
      in.states.assign(count, 0);
    }
    if (in.times2.size() != count || in.states.size() != count) return E_INVALIDARG;
  }
  if (in.names.size() != count || in.times1.size() != count) return E_INVALIDARG;
  in.records.resize(count);
  in.outcomes.resize(count);
  for (size_t i = 0; i < count; ++i) {
    BulkRecord& r = in.records[i];
    r.kind = in.kinds[i];
    r.name = in.names[i];
    r.time1 = in.times1[i];
    // For a find, times2 and states are empty, so indexing them would run out of bounds.
    if (adding) {
      r.time2 = in.times2[i];
      // Other bits are ignored: 3 marks the record deleted, 2 does not.
      r.deleted = (in.states[i] & 1) != 0;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT CKivUidTsbBulk::QueryInterface(REFIID riid, void** ppv) {
  return outer_.QueryInterface(riid, ppv);
}

ULONG CKivUidTsbBulk::AddRef() { return outer_.AddRef(); }

ULONG CKivUidTsbBulk::Release() { return outer_.Release(); }

HRESULT CKivUidTsbBulk::AddUids(SAFEARRAY* kinds, SAFEARRAY* names, SAFEARRAY* times1,
                                SAFEARRAY* times2, SAFEARRAY* states, SAFEARRAY** ids,
                                SAFEARRAY** results) {
  // Each pointer is cleared before either is tested, so with a null results the caller's ids is
  // still cleared when E_POINTER comes back.
  if (ids != nullptr) *ids = nullptr;
  if (results != nullptr) *results = nullptr;
  if (ids == nullptr || results == nullptr) return E_POINTER;
  try {
    BulkInput in;
    if (HRESULT hr = ReadInput(kinds, names, times1, times2, states, /*adding=*/true, in);
        FAILED(hr)) {
      return hr;
    }
    CBulkOutArrays out;
    if (HRESULT hr = out.Make(in.records.size()); FAILED(hr)) return hr;
    // The store's result waits until Fill has run, so a failed call still delivers its outcomes; a
    // failure of Fill replaces it.
    const HRESULT hr = store_.AddUids(in.records, in.outcomes);
    if (HRESULT filled = out.Fill(in.outcomes, ids, results); FAILED(filled)) return filled;
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKivUidTsbBulk::FindUids(SAFEARRAY* kinds, SAFEARRAY* names, SAFEARRAY* times1,
                                 SAFEARRAY** ids, SAFEARRAY** results) {
  if (ids != nullptr) *ids = nullptr;
  if (results != nullptr) *results = nullptr;
  if (ids == nullptr || results == nullptr) return E_POINTER;
  try {
    BulkInput in;
    if (HRESULT hr = ReadInput(kinds, names, times1, nullptr, nullptr, /*adding=*/false, in);
        FAILED(hr)) {
      return hr;
    }
    CBulkOutArrays out;
    if (HRESULT hr = out.Make(in.records.size()); FAILED(hr)) return hr;
    const HRESULT hr = store_.FindUids(in.records, in.outcomes);
    if (HRESULT filled = out.Fill(in.outcomes, ids, results); FAILED(filled)) return filled;
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace kiv
