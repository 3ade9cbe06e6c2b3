#pragma once
// Per-thread COM initialisation and the COM wait, with the contracts of the Win32 calls.
//  - CoInitializeEx: S_OK for the thread's first initialisation, S_FALSE for a further one of
//    the same model, RPC_E_CHANGED_MODE for another model; each success is undone by one
//    CoUninitialize.
//  - CoWaitForMultipleHandles (COWAIT_WAITALL is not used): S_OK with the index of the lowest
//    signalled handle, RPC_S_CALLPENDING when the time-out ran out, E_INVALIDARG for no
//    handles, otherwise the failed wait's error as an HRESULT.
// POSIX keeps only the per-thread count and model; the wait is WaitForMultipleObjectsEx.
#include "platform/types.h"

#if !defined(_WIN32)
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COWAIT_WAITALL 1u
#define COWAIT_ALERTABLE 2u
#endif

namespace plat {

HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeoutMs, ULONG count, HANDLE* handles,
                                 DWORD* index);

}  // namespace plat
