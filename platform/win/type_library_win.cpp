/*
 * Forwards type-library loading and the thread's COM error object to the system.
 */
#include "platform/win/windows_support.h"
#include "platform/type_library.h"

namespace plat {

HRESULT LoadTypeLibEx(const char16_t* file, REGKIND kind, ITypeLib** library) {
  return ::LoadTypeLibEx(win::W(file), kind, library);
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) { return ::CreateErrorInfo(info); }

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) { return ::SetErrorInfo(reserved, info); }

// Fetching the error object also clears it from the thread, so a second call finds none.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) { return ::GetErrorInfo(reserved, info); }

}  // namespace plat
