#pragma once
// The argument conversions of the interface IKivUidTsb: names from BSTR, identifier lists to
// and from VARIANT. Identifier lists cross the interface as VT_ARRAY|VT_UI8 holding a
// one-dimensional SAFEARRAY with lower bound 0.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/automation.h"

namespace kiv {

// The name's text up to its first NUL (the length prefix is not used); a null BSTR is the
// empty text. The view lives as long as the BSTR.
std::u16string_view NameText(BSTR name);

// Puts `ids` into `out`, which the caller has set to VT_EMPTY and which stays VT_EMPTY unless
// the result is S_OK:
//  - an empty list, or an array that cannot be created: S_FALSE;
//  - a failure to lock or unlock the array's data: that failure (the array is destroyed);
//  - otherwise VT_ARRAY|VT_UI8 holding the array, owned by the caller from then on: S_OK.
HRESULT PackIdList(const std::vector<uint64_t>& ids, VARIANT* out);

// Reads the identifiers of DeleteUids' argument into `ids`, in array order.
//  - E_INVALIDARG unless the tag has VT_ARRAY and the element part VT_UI8; for a null array,
//    an array whose own element type is not VT_UI8, or a null data pointer;
//  - a failure of SafeArrayGetVartype, -GetLBound, -GetUBound or -AccessData, passed on;
//  - the count is that of dimension 1 (the further dimensions only matter when one of them
//    is empty: the array then holds nothing and the list is empty);
//  - E_OUTOFMEMORY when the list cannot grow; S_OK otherwise, also for an empty array.
// A by-reference array (VT_BYREF) is read through its reference.
HRESULT UnpackIdList(const VARIANT& in, std::vector<uint64_t>* ids);

}  // namespace kiv
