/*
 * Converts record identifiers between 64-bit numbers, decimal text and the SAFEARRAYs that
 * automation callers pass. An incoming list goes through ReadIdList, which follows a reference,
 * has LockVector check and lock the array, then turns each element into a number by way of
 * IdFromElement or ParseIdText where it is a variant or a text. An outgoing list goes through
 * PackIdTexts, which gives each identifier a BSTR of its own. An S_OK from LockVector leaves its
 * caller owing one SafeArrayUnaccessData.
 */
#include "server/automation_args.h"

#include <cmath>

#include "platform/wide_number.h"

namespace kiv {
namespace {

std::u16string Number(uint64_t n) { return IdText(n); }

// The size of one element of the types a list argument may hold.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_BSTR: return sizeof(BSTR);
    case VT_I4: return sizeof(int32_t);
    default: return sizeof(uint64_t);  // VT_UI8, VT_I8, VT_R8, VT_DATE
  }
}

}  // namespace

std::u16string_view IdArgText(BSTR text) {
  const char16_t* chars = plat::BstrChars(text);
  return chars == nullptr ? std::u16string_view()
                          : std::u16string_view(chars, plat::SysStringLen(text));
}

bool IdFromElement(const VARIANT& v, uint64_t* id) {
  const VARIANT* e = &v;
  // One level of reference is followed. A variant that refers to a further reference falls to the
  // default case below and is refused.
  if (V_VT(e) == (VT_BYREF | VT_VARIANT)) {
    if (e->pvarVal == nullptr) return false;
    e = e->pvarVal;
  }
  switch (V_VT(e)) {
    case VT_BSTR:
      return ParseIdText(IdArgText(e->bstrVal), id);
    case VT_UI1: *id = e->bVal; return true;
    case VT_UI2: *id = e->uiVal; return true;
    case VT_UI4: *id = e->ulVal; return true;
    case VT_UI8: *id = e->ullVal; return true;
    // Signed values are tested before the cast, which would turn -1 into 2^64 - 1.
    case VT_I2: if (e->iVal < 0) return false; *id = static_cast<uint64_t>(e->iVal); return true;
    case VT_I4: if (e->lVal < 0) return false; *id = static_cast<uint64_t>(e->lVal); return true;
    case VT_I8: if (e->llVal < 0) return false; *id = static_cast<uint64_t>(e->llVal); return true;
    case VT_R8: {
      // A double names an identifier only while it is a whole number it holds exactly.
      const double d = e->dblVal;
      // The range test is negated so that a NaN, which fails both comparisons, is refused too. 3.5
      // fails the floor test; 2^53 passes, and above it neighbouring whole numbers begin to share
      // one double.
      if (!(d >= 0.0 && d <= 9007199254740992.0) || std::floor(d) != d) return false;
      *id = static_cast<uint64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

// The length limit refuses a long run of zeros although its value would fit. A 20-digit text above
// 2^64 - 1 is left to the maximum passed to ParseWholeNumber.
bool ParseIdText(std::u16string_view text, uint64_t* id) {
  // At most 20 digits, leading zeros included: as many as 2^64 - 1 has.
  return text.size() <= 20 &&
         plat::ParseWholeNumber(text, plat::NumberForm::kDecimal, UINT64_MAX, *id);
}

std::u16string IdText(uint64_t id) {
  char16_t digits[20];
  size_t n = 0;
  // Digits come out lowest first and are copied back in reverse: 507 is stored as 7, 0, 5. The
  // test at the end lets 0 still produce one digit.
  do {
    digits[n++] = static_cast<char16_t>(u'0' + id % 10);
    id /= 10;
  } while (id != 0);
  std::u16string text;
  while (n > 0) text.push_back(digits[--n]);
  return text;
}

HRESULT PackIdTexts(const std::vector<uint64_t>& ids, VARIANT* out) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(ids.size()), 0};
  SAFEARRAY* array = plat::SafeArrayCreate(VT_VARIANT, 1, &bound);
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  HRESULT hr = plat::SafeArrayAccessData(array, &data);
  if (FAILED(hr)) {
    plat::SafeArrayDestroy(array);
    return hr;
  }
  VARIANT* elements = static_cast<VARIANT*>(data);
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::u16string text = IdText(ids[i]);
    BSTR b = plat::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (b == nullptr) {
      hr = E_OUTOFMEMORY;
      break;
    }
    // From here the array owns the text, and destroying the array frees it.
    V_VT(&elements[i]) = VT_BSTR;
    elements[i].bstrVal = b;
  }
  // Runs on success and failure alike, because a locked array cannot be destroyed.
  plat::SafeArrayUnaccessData(array);
  if (FAILED(hr)) {
    plat::SafeArrayDestroy(array);  // frees the texts made so far
    return hr;
  }
  // The result is set only now, so a failure leaves it untouched; the caller then owns the array.
  V_VT(out) = VT_ARRAY | VT_VARIANT;
  V_ARRAY(out) = array;
  return S_OK;
}

HRESULT ReadIdList(const VARIANT& in, std::vector<uint64_t>* ids, std::u16string* problem) {
  ids->clear();
  const VARIANT* v = &in;
  if (V_VT(v) == (VT_BYREF | VT_VARIANT)) {
    if (v->pvarVal == nullptr) {
      *problem = u"is a null reference";
      return E_INVALIDARG;
    }
    v = v->pvarVal;
  }
  const VARTYPE vt = V_VT(v);
  if (!(vt & VT_ARRAY)) {
    *problem = u"is not an array of identifiers";
    return E_INVALIDARG;
  }
  // By reference, the variant holds a pointer to the caller's array pointer, and either of the two
  // may be null.
  SAFEARRAY* array = (vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : V_ARRAY(v);
  const VARTYPE element = vt & VT_TYPEMASK;
  if (array == nullptr) {
    *problem = u"is a null array";
    return E_INVALIDARG;
  }
  if (element != VT_VARIANT && element != VT_BSTR && element != VT_UI8 && element != VT_I8 &&
      element != VT_I4) {
    *problem = u"is an array of a type that holds no identifiers";
    return E_INVALIDARG;
  }
  // The elements are read as the tag says: the array itself must hold that type.
  void* data = nullptr;
  size_t count = 0;
  LONG lower = 0;
  HRESULT hr = LockVector(array, element, &data, &count, &lower, problem);
  // S_FALSE means an empty array with no lock held, so it becomes S_OK with an empty list and
  // skips the unlock.
  if (hr != S_OK) return SUCCEEDED(hr) ? S_OK : hr;
  // Reserving here keeps the push_back calls below from allocating, so they cannot throw while the
  // array is locked.
  try {
    ids->reserve(static_cast<size_t>(count));
  } catch (...) {
    plat::SafeArrayUnaccessData(array);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    uint64_t id = 0;
    bool ok = false;
    switch (element) {
      case VT_VARIANT: ok = IdFromElement(static_cast<const VARIANT*>(data)[i], &id); break;
      case VT_BSTR: ok = ParseIdText(IdArgText(static_cast<BSTR*>(data)[i]), &id); break;
      case VT_UI8: id = static_cast<const uint64_t*>(data)[i]; ok = true; break;
      case VT_I8: {
        const int64_t n = static_cast<const int64_t*>(data)[i];
        ok = n >= 0;
        id = static_cast<uint64_t>(n);
        break;
      }
      default: {  // VT_I4
        const int32_t n = static_cast<const int32_t*>(data)[i];
        ok = n >= 0;
        id = static_cast<uint64_t>(n);
        break;
      }
    }
    if (!ok) {
      // The position is in the caller's own indices: with a lower bound of -2, the first element
      // is reported as -2. The sum is 64 bits wide, so it cannot overflow.
      const int64_t index = lower + static_cast<int64_t>(i);
      *problem = u"element " + (index < 0 ? u"-" + Number(static_cast<uint64_t>(-index))
                                          : Number(static_cast<uint64_t>(index))) +
                 u" is not an identifier";
      hr = E_INVALIDARG;
    } else {
      ids->push_back(id);
    }
  }
  plat::SafeArrayUnaccessData(array);
  // The list is all or nothing: identifiers read before a bad element are dropped.
  if (FAILED(hr)) ids->clear();
  return hr;
}

HRESULT LockVector(SAFEARRAY* array, VARTYPE element, void** data, size_t* count, LONG* lower,
                   std::u16string* problem) {
  *data = nullptr;
  *count = 0;
  *lower = 0;
  if (array == nullptr) {
    *problem = u"is a null array";
    return E_INVALIDARG;
  }
  VARTYPE own = VT_EMPTY;
  HRESULT hr = plat::SafeArrayGetVartype(array, &own);
  // Callers index the raw data by the C++ type that belongs to element, so a different type or
  // size would make them read at the wrong stride.
  if (FAILED(hr) || own != element || array->cbElements != ElementSize(element)) {
    // The problem also for an array that keeps no element type (E_INVALIDARG from the call).
    *problem = u"is an array whose elements are not of the type its variant names";
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  if (plat::SafeArrayGetDim(array) != 1) {
    *problem = u"is not a one-dimensional array";
    return E_INVALIDARG;
  }
  ULONG elements = 0;
  hr = plat::SafeArrayDimension(array, 1, lower, &elements);
  if (FAILED(hr)) return hr;
  // Returned before any lock is taken, so a caller must tell S_FALSE from S_OK and not test
  // SUCCEEDED alone.
  if (elements == 0) return S_FALSE;
  *count = elements;
  hr = plat::SafeArrayAccessData(array, data);
  if (FAILED(hr)) return hr;
  if (*data == nullptr) {
    // The lock succeeded, so it is given back before this failure is reported.
    plat::SafeArrayUnaccessData(array);
    *problem = u"is an array without data";
    return E_INVALIDARG;
  }
  return S_OK;
}

}  // namespace kiv
