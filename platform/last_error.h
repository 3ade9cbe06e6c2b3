#pragma once
// The per-thread last error, as the Win32 calls leave it. Every platform call that fails sets
// it exactly as the Windows call would; a call that succeeds may leave it unchanged.
#include "platform/types.h"

namespace plat {

DWORD GetLastError();
void SetLastError(DWORD error);

// HRESULT_FROM_WIN32 of the last error; E_FAIL when a failing call left no error behind,
// so that a failure is never reported as success.
HRESULT HResultFromLastError();

}  // namespace plat
