/*
 * Reads and sets the last-error code, which Windows keeps per thread.
 */
#include "platform/win/windows_support.h"
#include "platform/last_error.h"

namespace plat {

DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD error) { ::SetLastError(error); }

}  // namespace plat
