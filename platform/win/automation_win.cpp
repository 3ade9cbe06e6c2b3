/*
 * Forwards the string, VARIANT and SAFEARRAY calls to Windows. Calls with a named fault point ask
 * it first; when it fires, they return before the real call, with null from an allocation or an
 * HRESULT made from the last error. Freeing, clearing and destroying have no fault point.
 */
#include "platform/win/windows_support.h"
#include "platform/automation.h"
#include "platform/fault.h"
#include "platform/last_error.h"

namespace plat {

BSTR SysAllocString(const char16_t* text) {
  if (fault::Fire("SysAllocString")) return nullptr;
  return ::SysAllocString(win::W(text));
}

BSTR SysAllocStringLen(const char16_t* text, UINT length) {
  if (fault::Fire("SysAllocStringLen")) return nullptr;
  return ::SysAllocStringLen(win::W(text), length);
}

void SysFreeString(BSTR text) { ::SysFreeString(text); }

UINT SysStringLen(BSTR text) { return ::SysStringLen(text); }

void VariantInit(VARIANT* v) { ::VariantInit(v); }

HRESULT VariantClear(VARIANT* v) { return ::VariantClear(v); }

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (fault::Fire("SafeArrayCreate")) return nullptr;
  return ::SafeArrayCreate(vt, dims, bounds);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) { return ::SafeArrayDestroy(psa); }

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (fault::Fire("SafeArrayAccessData")) return HResultFromLastError();
  return ::SafeArrayAccessData(psa, data);
}

// Undoes the lock that a successful SafeArrayAccessData took. When the fault point fires, the real
// call is skipped, so the array stays locked and SafeArrayDestroy refuses it.
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (fault::Fire("SafeArrayUnaccessData")) return HResultFromLastError();
  return ::SafeArrayUnaccessData(psa);
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound) {
  if (fault::Fire("SafeArrayGetLBound")) return HResultFromLastError();
  return ::SafeArrayGetLBound(psa, dim, lowerBound);
}

// Dimensions count from 1 and the bound is inclusive: 5 elements from lower bound 0 give 4 here,
// so the count is 4 - 0 + 1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound) {
  if (fault::Fire("SafeArrayGetUBound")) return HResultFromLastError();
  return ::SafeArrayGetUBound(psa, dim, upperBound);
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (fault::Fire("SafeArrayGetVartype")) return HResultFromLastError();
  return ::SafeArrayGetVartype(psa, vt);
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return ::SafeArrayGetDim(psa); }

}  // namespace plat
