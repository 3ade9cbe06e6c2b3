#pragma once
// CloseHandle with the Win32 contract: closes a handle from a platform call; a null, invalid
// or already closed handle fails with ERROR_INVALID_HANDLE. INVALID_HANDLE_VALUE is the
// process's pseudo-handle (GetCurrentProcess): closing it succeeds and does nothing.
// POSIX: each kind of handle registers its own close routine (platform/posix/handles_posix.h).
#include "platform/types.h"

namespace plat {

BOOL CloseHandle(HANDLE handle);

}  // namespace plat
