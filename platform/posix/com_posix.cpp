/*
 * Counts COM initializations per thread and turns the outcome of a handle wait into an HRESULT;
 * the depth and model are thread-local, so no lock is needed.
 */
#include "platform/com.h"

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/sync.h"

namespace plat {
namespace {
thread_local unsigned comDepth = 0;
thread_local DWORD comModel = 0;
}  // namespace

HRESULT CoInitializeEx(void*, DWORD coInit) {
  if (fault::Fire("CoInitializeEx")) return HResultFromLastError();
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  // The stored model binds only while the depth is above zero; once CoUninitialize has brought it
  // back to zero, the thread may choose the other model.
  if (comDepth > 0 && comModel != model) return RPC_E_CHANGED_MODE;
  comModel = model;
  return comDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (comDepth > 0) --comDepth;
}

HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeoutMs, ULONG count, HANDLE* handles,
                                 DWORD* index) {
  if (index == nullptr) return E_INVALIDARG;
  *index = 0;
  if (count == 0 || handles == nullptr) return E_INVALIDARG;
  const DWORD r = WaitForMultipleObjectsEx(count, handles, (flags & COWAIT_WAITALL) != 0,
                                           timeoutMs, (flags & COWAIT_ALERTABLE) != 0);
  if (r == WAIT_TIMEOUT) return RPC_S_CALLPENDING;
  if (r == WAIT_FAILED) return HResultFromLastError();
  *index = r;
  return S_OK;
}

}  // namespace plat
