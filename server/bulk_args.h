#pragma once
// The argument conversions of IKivUidTsbBulk: the in arrays read into plain values, the out
// arrays made before the store is called (so that a call whose records were applied never
// fails for want of an array to report them in) and filled after it.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/automation.h"
#include "store/uid_bulk.h"

namespace kiv {

// Reads a one-dimensional array of element type `vt` (VT_I4, VT_DATE or VT_BSTR) whose
// elements are `size` bytes: E_INVALIDARG for a null array, another number of dimensions,
// another element type or size, or a null data pointer with elements; a failure of
// SafeArrayGetVartype, -GetLBound, -GetUBound or -AccessData passed on; E_OUTOFMEMORY.
// Names are views of the array's BSTRs up to their first NUL (NameText), valid while the
// array lives.
HRESULT ReadLongArray(SAFEARRAY* psa, std::vector<int32_t>* values);
HRESULT ReadDateArray(SAFEARRAY* psa, std::vector<DATE>* values);
HRESULT ReadNameArray(SAFEARRAY* psa, std::vector<std::u16string_view>* values);

// The two out arrays of one call, one element per record, lower bound 0: identifiers
// (VT_UI8) and results (VT_I4). Made and locked by Make; Fill writes the outcomes, unlocks
// them and hands them to the caller's pointers. Arrays not handed over are destroyed.
class CBulkOutArrays {
 public:
  CBulkOutArrays() = default;
  ~CBulkOutArrays();
  CBulkOutArrays(const CBulkOutArrays&) = delete;
  CBulkOutArrays& operator=(const CBulkOutArrays&) = delete;

  // E_OUTOFMEMORY when an array cannot be made; a failure to lock one, passed on.
  HRESULT Make(size_t count);
  // The outcomes (as many as Make was given) into the arrays; the arrays into ids and results.
  // The failure of an unlock, passed on (nothing handed over then).
  HRESULT Fill(const std::vector<BulkResult>& outcomes, SAFEARRAY** ids, SAFEARRAY** results);

 private:
  SAFEARRAY* ids_ = nullptr;
  SAFEARRAY* results_ = nullptr;
  void* idData_ = nullptr;
  void* resultData_ = nullptr;
};

}  // namespace kiv
