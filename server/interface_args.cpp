/*
 * Converts names and identifier lists between the forms that cross the interface and the C++ types
 * the store works with. Lists going out are copied into a new array whose ownership passes to the
 * caller. Lists coming in are checked, locked, copied and unlocked again, so the vector shares no
 * memory with the caller's array.
 */
#include "server/interface_args.h"

#include <cstring>
#include <new>

namespace kiv {

std::u16string_view NameText(BSTR name) {
  const char16_t* chars = plat::BstrChars(name);
  return chars == nullptr ? std::u16string_view() : std::u16string_view(chars);
}

HRESULT PackIdList(const std::vector<uint64_t>& ids, VARIANT* out) {
  // cElements is a 32-bit ULONG, so a longer list would be cut short by the cast below.
  if (ids.empty() || ids.size() > ULONG{0xFFFFFFFF}) return S_FALSE;
  SAFEARRAYBOUND bound;
  bound.cElements = static_cast<ULONG>(ids.size());
  bound.lLbound = 0;
  SAFEARRAY* psa = plat::SafeArrayCreate(VT_UI8, 1, &bound);
  if (psa == nullptr) return S_FALSE;
  void* data = nullptr;
  HRESULT hr = plat::SafeArrayAccessData(psa, &data);
  if (SUCCEEDED(hr)) {
    std::memcpy(data, ids.data(), ids.size() * sizeof(uint64_t));
    hr = plat::SafeArrayUnaccessData(psa);
  }
  // `out` does not own the array yet, so it has to be destroyed here.
  if (FAILED(hr)) {
    plat::SafeArrayDestroy(psa);
    return hr;
  }
  out->vt = VT_ARRAY | VT_UI8;
  out->parray = psa;
  return S_OK;
}

HRESULT UnpackIdList(const VARIANT& in, std::vector<uint64_t>* ids) {
  ids->clear();
  if ((in.vt & VT_ARRAY) == 0 || (in.vt & VT_TYPEMASK) != VT_UI8) return E_INVALIDARG;
  // With VT_BYREF the value is the address of the caller's array pointer.
  SAFEARRAY* psa = in.parray;
  if (in.vt & VT_BYREF) psa = in.pparray == nullptr ? nullptr : *in.pparray;
  if (psa == nullptr) return E_INVALIDARG;

  VARTYPE vt = VT_EMPTY;
  if (const HRESULT hr = plat::SafeArrayGetVartype(psa, &vt); FAILED(hr)) return hr;
  // The tag is merely the caller's statement. Reading an array of 4-byte elements as 8-byte ones
  // would run past its data.
  if (vt != VT_UI8) return E_INVALIDARG;
  LONG lower = 0;
  ULONG count = 0;
  if (const HRESULT hr = plat::SafeArrayDimension(psa, 1, &lower, &count); FAILED(hr)) return hr;
  if (count == 0) return S_OK;
  // An array with an empty further dimension holds no elements at all: reading dimension 1's
  // count of them would run past its data.
  const UINT dims = plat::SafeArrayGetDim(psa);
  for (UINT dim = 2; dim <= dims; ++dim) {
    LONG lowerN = 0;
    ULONG countN = 0;
    if (const HRESULT hr = plat::SafeArrayDimension(psa, dim, &lowerN, &countN); FAILED(hr)) {
      return hr;
    }
    if (countN == 0) return S_OK;
  }

  void* data = nullptr;
  if (const HRESULT hr = plat::SafeArrayAccessData(psa, &data); FAILED(hr)) return hr;
  HRESULT hr = S_OK;
  if (data == nullptr) {
    hr = E_INVALIDARG;
  } else {
    // An exception caught here still reaches the unlock below.
    try {
      const uint64_t* items = static_cast<const uint64_t*>(data);
      // Only dimension 1 is counted: a 3 by 2 array gives its first 3 elements.
      ids->assign(items, items + count);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  plat::SafeArrayUnaccessData(psa);
  if (FAILED(hr)) ids->clear();
  return hr;
}

}  // namespace kiv
