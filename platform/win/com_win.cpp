/*
 * Passes COM start-up, shutdown and waiting to the system, with one fault point in front of
 * start-up.
 */
#include "platform/win/windows_support.h"
#include "platform/com.h"

#include "platform/fault.h"
#include "platform/last_error.h"

namespace plat {

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
  // A fired fault returns before the system call, so no CoUninitialize is owed for it.
  if (fault::Fire("CoInitializeEx")) return HResultFromLastError();
  return ::CoInitializeEx(reserved, coInit);
}
void CoUninitialize() { ::CoUninitialize(); }
HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeoutMs, ULONG count, HANDLE* handles,
                                 DWORD* index) {
  return ::CoWaitForMultipleHandles(flags, timeoutMs, count, handles, index);
}

}  // namespace plat
