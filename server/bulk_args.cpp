/*
 * Moves the bulk interface's arrays in and out. Each reader clears its vector and lets ReadArray
 * lock the input, copy the elements out and unlock it. CBulkOutArrays works in two steps: Make
 * creates and locks both output arrays, and Fill later writes into that memory and gives the
 * arrays away. Its data pointers double as the record of which locks are held, and the destructor
 * relies on them.
 */
#include "server/bulk_args.h"

#include <cstring>
#include <new>

#include "server/automation_args.h"
#include "server/interface_args.h"

namespace kiv {
namespace {

// The elements of a one-dimensional array of element type `vt` (LockVector), handed to
// `take(data, count)` while the array is locked; nothing for an array without elements.
template <typename Take>
HRESULT ReadArray(SAFEARRAY* psa, VARTYPE vt, Take take) {
  void* data = nullptr;
  size_t count = 0;
  LONG lower = 0;
  std::u16string problem;  // the bulk interface gives results only
  const HRESULT locked = LockVector(psa, vt, &data, &count, &lower, &problem);
  // An empty array comes back as S_FALSE without a lock, so both take and the unlock are skipped.
  if (locked != S_OK) return SUCCEEDED(locked) ? S_OK : locked;
  HRESULT hr = S_OK;
  try {
    take(data, count);
  } catch (const std::bad_alloc&) {
    // Turned into a result here so that the unlock below still runs when a vector cannot grow.
    hr = E_OUTOFMEMORY;
  }
  plat::SafeArrayUnaccessData(psa);
  return hr;
}

SAFEARRAY* MakeVector(VARTYPE vt, size_t count) {
  SAFEARRAYBOUND bound;
  bound.cElements = static_cast<ULONG>(count);
  bound.lLbound = 0;
  return plat::SafeArrayCreate(vt, 1, &bound);
}

}  // namespace

HRESULT ReadLongArray(SAFEARRAY* psa, std::vector<int32_t>* values) {
  values->clear();
  return ReadArray(psa, VT_I4, [&](const void* data, size_t count) {
    const int32_t* items = static_cast<const int32_t*>(data);
    values->assign(items, items + count);
  });
}

HRESULT ReadDateArray(SAFEARRAY* psa, std::vector<DATE>* values) {
  values->clear();
  return ReadArray(psa, VT_DATE, [&](const void* data, size_t count) {
    const DATE* items = static_cast<const DATE*>(data);
    values->assign(items, items + count);
  });
}

HRESULT ReadNameArray(SAFEARRAY* psa, std::vector<std::u16string_view>* values) {
  values->clear();
  return ReadArray(psa, VT_BSTR, [&](const void* data, size_t count) {
    const BSTR* items = static_cast<const BSTR*>(data);
    values->reserve(count);
    for (size_t i = 0; i < count; ++i) values->push_back(NameText(items[i]));
  });
}

CBulkOutArrays::~CBulkOutArrays() {
  // Locks go first, since a locked array cannot be destroyed.
  if (idData_ != nullptr) plat::SafeArrayUnaccessData(ids_);
  if (resultData_ != nullptr) plat::SafeArrayUnaccessData(results_);
  plat::SafeArrayDestroy(ids_);
  plat::SafeArrayDestroy(results_);
}

HRESULT CBulkOutArrays::Make(size_t count) {
  // Keeps the count within the array's signed 32-bit indices, and so within the cast to ULONG in
  // MakeVector.
  if (count > ULONG{0x7FFFFFFF}) return E_OUTOFMEMORY;
  ids_ = MakeVector(VT_UI8, count);
  results_ = MakeVector(VT_I4, count);
  if (ids_ == nullptr || results_ == nullptr) return E_OUTOFMEMORY;
  if (const HRESULT hr = plat::SafeArrayAccessData(ids_, &idData_); FAILED(hr)) {
    // A pointer left over from a failed lock would make the destructor release a lock that was not
    // taken.
    idData_ = nullptr;
    return hr;
  }
  if (const HRESULT hr = plat::SafeArrayAccessData(results_, &resultData_); FAILED(hr)) {
    resultData_ = nullptr;
    return hr;
  }
  return S_OK;
}

HRESULT CBulkOutArrays::Fill(const std::vector<BulkResult>& outcomes, SAFEARRAY** ids,
                             SAFEARRAY** results) {
  uint64_t* idItems = static_cast<uint64_t*>(idData_);
  int32_t* resultItems = static_cast<int32_t*>(resultData_);
  // The loop does not check the arrays' size: Make must have succeeded with a count no smaller
  // than outcomes.size().
  for (size_t i = 0; i < outcomes.size(); ++i) {
    idItems[i] = outcomes[i].id;
    resultItems[i] = static_cast<int32_t>(outcomes[i].result);
  }
  // Cleared before the unlocks so that the destructor does not unlock a second time if one of them
  // fails.
  idData_ = nullptr;
  resultData_ = nullptr;
  const HRESULT a = plat::SafeArrayUnaccessData(ids_);
  const HRESULT b = plat::SafeArrayUnaccessData(results_);
  // Both unlocks have been tried by now; on a failure the members still hold the arrays, and the
  // destructor destroys them.
  if (FAILED(a)) return a;
  if (FAILED(b)) return b;
  *ids = ids_;
  *results = results_;
  // The caller owns the arrays now, so the destructor must no longer find them.
  ids_ = nullptr;
  results_ = nullptr;
  return S_OK;
}

}  // namespace kiv
