#include "platform/win/windows_support.h"
#include "platform/handle.h"

namespace plat {

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

}  // namespace plat
