/*
 * Computes a dimension's element count from its bounds: lower 2 and upper 4 give 3, lower 0 and
 * upper -1 give 0.
 */
#include "platform/automation.h"

namespace plat {

HRESULT SafeArrayDimension(SAFEARRAY* psa, UINT dim, LONG* lower, ULONG* count) {
  *lower = 0;
  *count = 0;
  LONG upper = 0;
  if (const HRESULT hr = plat::SafeArrayGetLBound(psa, dim, lower); FAILED(hr)) return hr;
  if (const HRESULT hr = plat::SafeArrayGetUBound(psa, dim, &upper); FAILED(hr)) return hr;
  *count = static_cast<ULONG>(upper) - static_cast<ULONG>(*lower) + 1u;
  return S_OK;
}

}  // namespace plat
