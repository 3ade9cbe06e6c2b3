#pragma once
// Threads with the contracts of the run-time library's _beginthreadex and the Win32 calls of
// the same names.
//  - BeginThreadEx starts `start(arg)` at once and returns a handle that becomes signalled
//    when the thread has ended; GetExitCodeThread then reports the routine's result
//    (STILL_ACTIVE before). It returns null and sets the last error on failure.
//  - TerminateThread: Windows ends the thread with the given exit code. POSIX cannot stop a
//    thread safely; it fails with ERROR_NOT_SUPPORTED and the thread goes on.
//  - A mutex that a thread owns when it ends is abandoned: its next waiter receives it with
//    WAIT_ABANDONED.
#include "platform/types.h"

#if !defined(_WIN32)
#define STILL_ACTIVE 259u
#define ERROR_INVALID_THREAD_ID 1444u
#endif

namespace plat {

typedef unsigned (*ThreadStartRoutine)(void* arg);

HANDLE BeginThreadEx(ThreadStartRoutine start, void* arg, DWORD* threadId);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

// Milliseconds since the system started, wrapping at 2^32.
DWORD GetTickCount();
void Sleep(DWORD ms);

}  // namespace plat
