#pragma once
// Kernel objects and waits with the contracts of the Win32 calls of the same names:
// events (manual or auto reset; set, reset, pulse), mutexes (recursive, owned by a thread,
// abandoned when the owning thread or process ends), counting semaphores, the one-shot
// waitable timer, waits on one or several objects, DuplicateHandle and CloseHandle.
//
// Results and last errors are those of Windows:
//  - Create* returns null and sets the last error on failure. Creating a named object whose
//    name exists opens it (its current state is kept, the arguments of creation are ignored)
//    and sets ERROR_ALREADY_EXISTS; a name held by an object of another kind fails with
//    ERROR_INVALID_HANDLE.
//  - WaitForMultipleObjects(Ex) with bWaitAll FALSE returns WAIT_OBJECT_0 + i for the lowest
//    signalled index i, WAIT_ABANDONED_0 + i for a mutex whose owner ended without releasing
//    it (the caller then owns it), WAIT_TIMEOUT, or WAIT_FAILED (ERROR_INVALID_HANDLE for a
//    null or closed handle, ERROR_INVALID_PARAMETER for 0 or more than MAXIMUM_WAIT_OBJECTS
//    handles).
//  - PulseEvent releases the threads that wait at that moment (all of them for a manual-reset
//    event, one for an auto-reset event) and leaves the event reset.
//  - ReleaseSemaphore reports the previous count; beyond the maximum it fails with
//    ERROR_TOO_MANY_POSTS and changes nothing. ReleaseMutex by a thread that does not own the
//    mutex fails with ERROR_NOT_OWNER.
//
// POSIX back end (see docs/platform-posix.md, "Kernel objects"):
//  - unnamed objects are private to the process; named events, mutexes and semaphores live in
//    one shared segment below the machine root's kernel/ folder and are shared by every
//    process of the machine; one wait may cover both kinds;
//  - bWaitAll TRUE, named waitable timers and periodic timers fail with ERROR_NOT_SUPPORTED;
//    alertable waits never return WAIT_IO_COMPLETION (there are no APCs);
//  - security attributes: the segment is readable and writable by every account, which is
//    what the system's named objects grant Everyone; finer rights are not enforced.
#include "platform/handle.h"
#include "platform/types.h"

#if !defined(_WIN32)
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

typedef void (*PTIMERAPCROUTINE)(void* arg, DWORD low, DWORD high);
typedef struct _REASON_CONTEXT REASON_CONTEXT, *PREASON_CONTEXT;

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_IO_COMPLETION 0x000000C0u
#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define MUTEX_MODIFY_STATE 0x0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#endif

namespace plat {

// The pseudo-handle of the calling process, for DuplicateHandle.
HANDLE GetCurrentProcess();
// Within the current process only: a second handle to the same object.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, const char16_t* name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
BOOL PulseEvent(HANDLE h);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, const char16_t* name);
BOOL ReleaseMutex(HANDLE h);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                        const char16_t* name);
BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount);

// One-shot timers: dueTime < 0 is relative (100 ns units), > 0 absolute (FILETIME, UTC).
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, const char16_t* name);
BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                      PTIMERAPCROUTINE completion, void* arg, BOOL resume);
// Whether the system has SetWaitableTimerEx (Windows: looked up in kernel32 at run time).
bool HaveSetWaitableTimerEx();
// Fails with ERROR_PROC_NOT_FOUND where HaveSetWaitableTimerEx() is false.
BOOL SetWaitableTimerEx(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                        PTIMERAPCROUTINE completion, void* arg, PREASON_CONTEXT wakeContext,
                        ULONG tolerableDelay);
BOOL CancelWaitableTimer(HANDLE h);

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD timeoutMs, BOOL alertable);

}  // namespace plat
