/*
 * Implements length-prefixed strings, variants and safe arrays on the C heap. Strings and arrays
 * are handed out as pointers into the middle of a block, with hidden data in front, so they must
 * be released by the matching call here and not by a plain free. Releasing is recursive:
 * VariantClear destroys an array it holds, and SafeArrayDestroy clears variants stored as
 * elements. A lock count in the array descriptor, changed atomically by SafeArrayAccessData and
 * SafeArrayUnaccessData, makes SafeArrayDestroy refuse while it is not zero.
 */
#include "platform/automation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "platform/last_error.h"

namespace plat {
namespace {

// A BSTR's block: 4 bytes of padding (so that the text is 8-aligned), the length in bytes,
// the text, a NUL.
constexpr size_t kBstrHeader = 8;
// The largest block oleaut32 hands out.
constexpr uint64_t kBstrMaxBlock = 0x7FFFFFFF;

// Undoes the offset added by SysAllocStringLen; the caller must rule out nullptr first.
char* BstrBlock(BSTR text) { return reinterpret_cast<char*>(text) - kBstrHeader; }

// A safe array's block: 16 bytes before the descriptor (the element type in the last four,
// as oleaut32 keeps it), the descriptor, one bound per dimension.
constexpr size_t kArrayPrefix = 16;
// oleaut32 refuses a 65536th lock.
constexpr ULONG kMaxLocks = 0xFFFF;

DWORD* StoredVartype(SAFEARRAY* psa) { return reinterpret_cast<DWORD*>(psa) - 1; }

// The element size for SafeArrayCreate; 0 for a type that cannot be stored.
ULONG ElementSize(VARTYPE vt) {
  // The value becomes cbElements, and 0 makes SafeArrayCreate return nullptr.
  switch (vt) {
    case VT_I1: case VT_UI1:
      return 1;
    case VT_I2: case VT_UI2: case VT_BOOL:
      return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_ERROR: case VT_INT: case VT_UINT:
      return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE:
    case VT_INT_PTR: case VT_UINT_PTR:
      return 8;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN:
      return sizeof(void*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// These flags choose how SafeArrayDestroy releases the elements. Interface arrays get FADF_HAVEIID
// in place of FADF_HAVEVARTYPE, so SafeArrayGetVartype derives their type from the interface flag.
USHORT Features(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_VARIANT: return FADF_VARIANT | FADF_HAVEVARTYPE;
    case VT_UNKNOWN: return FADF_UNKNOWN | FADF_HAVEIID;
    case VT_DISPATCH: return FADF_DISPATCH | FADF_HAVEIID;
    default: return FADF_HAVEVARTYPE;
  }
}

// Whether the element part of a variant's tag names a type a variant may hold. The plain
// tags VT_EMPTY and VT_NULL have no by-reference or array form.
bool IsVariantType(VARTYPE vt) {
  if (vt & (VT_VECTOR | VT_RESERVED)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  const bool plain = (vt & (VT_BYREF | VT_ARRAY)) == 0;
  // VT_EMPTY and VT_NULL are the two lowest tags, so this one test covers both: VT_NULL alone
  // passes, VT_ARRAY | VT_NULL does not.
  if (base <= VT_NULL) return plain;
  return base <= VT_DECIMAL || (base >= VT_I1 && base <= VT_UINT) || base == VT_RECORD ||
         base == VT_CLSID;
}

// One dimension without elements makes the product 0, so SafeArrayDestroy then has no element to
// release.
uint64_t ElementCount(const SAFEARRAY* psa) {
  uint64_t count = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) count *= psa->rgsabound[i].cElements;
  return count;
}

// The bound of dimension `dim` (1 = leftmost, stored last).
HRESULT Bound(SAFEARRAY* psa, UINT dim, const SAFEARRAYBOUND** bound) {
  // With three dimensions, dimension 1 is found at rgsabound[2] and dimension 3 at rgsabound[0].
  if (dim == 0 || dim > psa->cDims) return DISP_E_BADINDEX;
  *bound = &psa->rgsabound[psa->cDims - dim];
  return S_OK;
}

}  // namespace

BSTR SysAllocString(const char16_t* text) {
  if (fault::Fire("SysAllocString")) return nullptr;
  if (text == nullptr) return nullptr;
  // The length stops at the first NUL; text with embedded NULs has to go to SysAllocStringLen
  // directly.
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

// Copies exactly `length` characters, embedded NULs included; with a null `text` the string is
// zero-filled for the caller to write into. For u"abc" the block holds the value 6 at bytes 4 to
// 7, the text at 8 to 13 and the NUL at 14 and 15.
BSTR SysAllocStringLen(const char16_t* text, UINT length) {
  if (fault::Fire("SysAllocStringLen")) return nullptr;
  // Computed in 64 bits, since doubling a large UINT would wrap. The longest string that passes
  // the limit has 1073741820 characters.
  const uint64_t bytes = uint64_t{length} * sizeof(char16_t);
  if (bytes + sizeof(DWORD) + sizeof(char16_t) > kBstrMaxBlock) return nullptr;
  char* block = static_cast<char*>(std::malloc(kBstrHeader + bytes + sizeof(char16_t)));
  if (block == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  const DWORD prefix = static_cast<DWORD>(bytes);
  std::memcpy(block + kBstrHeader - sizeof(DWORD), &prefix, sizeof(prefix));
  BSTR result = reinterpret_cast<BSTR>(block + kBstrHeader);
  if (text != nullptr) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[length] = u'\0';
  return result;
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(BstrBlock(text));
}

// Reads the stored byte count instead of searching for a NUL, so embedded NULs are counted;
// nullptr counts as an empty string.
UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  DWORD prefix;
  std::memcpy(&prefix, BstrBlock(text) + kBstrHeader - sizeof(DWORD), sizeof(prefix));
  return prefix / sizeof(char16_t);
}

void VariantInit(VARIANT* v) { v->vt = VT_EMPTY; }

// An unknown tag is refused with the variant unchanged, because the tag alone says which member is
// live.
HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!IsVariantType(v->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = S_OK;
  // A by-reference variant does not own what it points to, so only its tag is reset.
  if ((v->vt & VT_BYREF) == 0) {
    // Tested before the element types: VT_ARRAY | VT_BSTR holds an array and must not reach
    // SysFreeString.
    if (v->vt & VT_ARRAY) {
      hr = SafeArrayDestroy(v->parray);  // a locked array stays, the variant lets go
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
      // IDispatch derives from IUnknown: Release is slot 2 of both.
      if (v->punkVal != nullptr) v->punkVal->Release();
    }
  }
  v->vt = VT_EMPTY;
  return hr;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (fault::Fire("SafeArrayCreate")) return nullptr;
  const ULONG size = ElementSize(vt);
  if (size == 0 || dims == 0 || dims > 0xFFFF || bounds == nullptr) return nullptr;

  uint64_t count = 1;
  for (UINT i = 0; i < dims; ++i) {
    count *= bounds[i].cElements;
    if (count > (uint64_t{1} << 40)) return nullptr;  // beyond any real memory
  }
  // SAFEARRAY already contains one bound, so only dims - 1 more are added.
  const size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  char* block = static_cast<char*>(std::calloc(1, kArrayPrefix + descriptor));
  // calloc of 0 bytes may give nullptr; an empty array still has a data pointer.
  void* data = std::calloc(count == 0 ? 1 : count, size);
  // Either allocation may have failed alone; free accepts nullptr, so both can be released without
  // asking which.
  if (block == nullptr || data == nullptr) {
    std::free(block);
    std::free(data);
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(block + kArrayPrefix);
  psa->cDims = static_cast<USHORT>(dims);
  psa->fFeatures = Features(vt);
  psa->cbElements = size;
  psa->cLocks = 0;
  psa->pvData = data;
  // Dimension 1 (bounds[0]) is stored last.
  for (UINT i = 0; i < dims; ++i) psa->rgsabound[dims - 1 - i] = bounds[i];
  *StoredVartype(psa) = vt;
  return psa;
}

// The lock test comes before any release, so a refused array keeps all its elements. Elements go
// first, then the data, then the descriptor's block; nullptr is a success.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  const uint64_t count = ElementCount(psa);
  if (psa->pvData != nullptr) {
    if (psa->fFeatures & FADF_BSTR) {
      BSTR* items = static_cast<BSTR*>(psa->pvData);
      for (uint64_t i = 0; i < count; ++i) SysFreeString(items[i]);
    } else if (psa->fFeatures & FADF_VARIANT) {
      VARIANT* items = static_cast<VARIANT*>(psa->pvData);
      for (uint64_t i = 0; i < count; ++i) VariantClear(&items[i]);
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      IUnknown** items = static_cast<IUnknown**>(psa->pvData);
      for (uint64_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) items[i]->Release();
      }
    }
    std::free(psa->pvData);
  }
  // The allocation began kArrayPrefix bytes before the descriptor, and free needs that address.
  std::free(reinterpret_cast<char*>(psa) - kArrayPrefix);
  return S_OK;
}

// Gives out the array's own data, not a copy. Each success must be paired with one
// SafeArrayUnaccessData, or SafeArrayDestroy keeps returning DISP_E_ARRAYISLOCKED.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (fault::Fire("SafeArrayAccessData")) return HResultFromLastError();
  if (psa == nullptr || data == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG current = locks.load();
  do {
    // A failed exchange reloads `current`, so the limit is tested again against the count another
    // thread has just set.
    if (current >= kMaxLocks) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current + 1));
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (fault::Fire("SafeArrayUnaccessData")) return HResultFromLastError();
  if (psa == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG current = locks.load();
  do {
    // Without this test an unmatched call would wrap the count to 0xFFFFFFFF and leave the array
    // locked.
    if (current == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current - 1));
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound) {
  if (fault::Fire("SafeArrayGetLBound")) return HResultFromLastError();
  if (psa == nullptr || lowerBound == nullptr) return E_INVALIDARG;
  const SAFEARRAYBOUND* bound;
  if (const HRESULT hr = Bound(psa, dim, &bound); FAILED(hr)) return hr;
  *lowerBound = bound->lLbound;
  return S_OK;
}

// The upper bound is inclusive: lower bound 1 with 5 elements gives 5, and an empty dimension
// starting at 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound) {
  if (fault::Fire("SafeArrayGetUBound")) return HResultFromLastError();
  if (psa == nullptr || upperBound == nullptr) return E_INVALIDARG;
  const SAFEARRAYBOUND* bound;
  if (const HRESULT hr = Bound(psa, dim, &bound); FAILED(hr)) return hr;
  // Wraps as oleaut32's 32-bit arithmetic does.
  *upperBound = static_cast<LONG>(static_cast<ULONG>(bound->lLbound) + bound->cElements - 1u);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (fault::Fire("SafeArrayGetVartype")) return HResultFromLastError();
  if (psa == nullptr || vt == nullptr) return E_INVALIDARG;
  // The stored type is read only when its flag is set; otherwise the element flags decide, and an
  // array with none of them has no type to report.
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    *vt = static_cast<VARTYPE>(*StoredVartype(psa));
  } else if (psa->fFeatures & FADF_RECORD) {
    *vt = VT_RECORD;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *vt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *vt = VT_UNKNOWN;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

}  // namespace plat
