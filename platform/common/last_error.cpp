/*
 * Turns ERROR_SUCCESS into E_FAIL, because HRESULT_FROM_WIN32(0) would be S_OK.
 */
#include "platform/last_error.h"

namespace plat {

HRESULT HResultFromLastError() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace plat
