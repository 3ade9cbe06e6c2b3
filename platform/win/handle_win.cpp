/*
 * Closes a handle; a fired fault point returns FALSE and leaves it open.
 */
#include "platform/win/windows_support.h"
#include "platform/fault.h"
#include "platform/handle.h"

namespace plat {

BOOL CloseHandle(HANDLE handle) {
  if (fault::Fire("CloseHandle")) return FALSE;
  return ::CloseHandle(handle);
}

}  // namespace plat
