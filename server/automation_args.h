#pragma once
// The argument conversions of the automation interface IKivUidTsbAutomation (both targets;
// the interface itself is Windows'):
//  - a record identifier crosses as its decimal text, "1" to "18446744073709551615" (the
//    IDL says why: every script engine keeps a string exactly, none keeps 64-bit numbers);
//  - a list of identifiers is a one-dimensional SAFEARRAY of VARIANT, lower bound 0, each
//    element a VT_BSTR identifier text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation.h"

namespace kiv {

// "0" .. "18446744073709551615": 1 to 20 decimal digits, nothing else (no sign, no blank);
// false for any other text or a value above 2^64-1. Leading zeros are taken ("007" is 7).
bool ParseIdText(std::u16string_view text, uint64_t* id);
std::u16string IdText(uint64_t id);

// An id argument's whole text, by the BSTR's length: a NUL inside is part of it (and so no
// identifier). A null BSTR is the empty text. The view lives as long as the BSTR.
std::u16string_view IdArgText(BSTR text);

// One element of a list argument as an identifier (the element forms ReadIdList takes in an
// array of VT_VARIANT); false when it is none.
bool IdFromElement(const VARIANT& element, uint64_t* id);

// `ids` as VT_ARRAY|VT_VARIANT of VT_BSTR texts into `out` (which the caller has set to
// VT_EMPTY); an empty list gives an array with no elements. E_OUTOFMEMORY (out stays
// VT_EMPTY) when an array or a text cannot be made; a failure to lock the array, passed on.
HRESULT PackIdTexts(const std::vector<uint64_t>& ids, VARIANT* out);

// The identifiers of a list argument, in array order. Taken: a by-reference variant (read
// through its reference); a one-dimensional array (or a reference to one) of VT_VARIANT whose
// elements are identifier texts or non-negative whole numbers (VT_UI1..VT_UI8, VT_I2, VT_I4,
// VT_I8, and VT_R8 only while exact, up to 2^53), of VT_BSTR texts, or of VT_UI8, VT_I8 or
// VT_I4 numbers; the array's own element type must be the one its tag names. Anything else
// is E_INVALIDARG with `problem` saying why in a few words ("element 2 is not an identifier",
// counted from the array's lower bound); a failing array call is passed on.
HRESULT ReadIdList(const VARIANT& in, std::vector<uint64_t>* ids, std::u16string* problem);

// The one reader of a list argument's array, for the automation lists and the bulk interface's
// lists: the elements of `array`, which must be one-dimensional with `element` (VT_VARIANT,
// VT_BSTR, VT_I4, VT_UI8, VT_I8, VT_R8 or VT_DATE) as its own element type and size, locked
// for reading: S_OK with *data, *count (> 0; SafeArrayDimension's count) and *lower (the
// lower bound), and the caller gives the lock back with SafeArrayUnaccessData; S_FALSE for
// an array without elements, nothing locked; E_INVALIDARG with `problem` for a null array,
// another element type or size, another number of dimensions or no data; a failing array
// call, passed on.
HRESULT LockVector(SAFEARRAY* array, VARTYPE element, void** data, size_t* count, LONG* lower,
                   std::u16string* problem);

}  // namespace kiv
