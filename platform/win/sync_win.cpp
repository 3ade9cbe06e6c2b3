/*
 * Forwards the handle, event, mutex, semaphore, timer and wait calls to the system. Where a call
 * has a fault point, fault::Fire is asked first, and a hit returns the call's own failure value
 * (FALSE, a null handle or WAIT_FAILED) with the system untouched. SetWaitableTimerEx is the
 * exception to plain forwarding: it is looked up at run time, and HaveSetWaitableTimerEx tells
 * callers whether it is there.
 */
#include "platform/win/windows_support.h"
#include "platform/sync.h"

#include "platform/fault.h"

namespace plat {

HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options) {
  if (fault::Fire("DuplicateHandle")) return FALSE;
  return ::DuplicateHandle(sourceProcess, source, targetProcess, target, access, inherit,
                           options);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, const char16_t* name) {
  if (fault::Fire("CreateEventW")) return nullptr;
  // A null name stays null through win::W, and the system then creates an unnamed event.
  return ::CreateEventW(sa, manualReset, initialState, win::W(name));
}
BOOL SetEvent(HANDLE h) { return ::SetEvent(h); }
BOOL ResetEvent(HANDLE h) { return ::ResetEvent(h); }
BOOL PulseEvent(HANDLE h) {
  if (fault::Fire("PulseEvent")) return FALSE;
  return ::PulseEvent(h);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, const char16_t* name) {
  if (fault::Fire("CreateMutexW")) return nullptr;
  return ::CreateMutexW(sa, initialOwner, win::W(name));
}
BOOL ReleaseMutex(HANDLE h) { return ::ReleaseMutex(h); }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                        const char16_t* name) {
  if (fault::Fire("CreateSemaphoreW")) return nullptr;
  return ::CreateSemaphoreW(sa, initialCount, maximumCount, win::W(name));
}
BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
  return ::ReleaseSemaphore(h, releaseCount, previousCount);
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, const char16_t* name) {
  if (fault::Fire("CreateWaitableTimerW")) return nullptr;
  return ::CreateWaitableTimerW(sa, manualReset, win::W(name));
}

BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                      PTIMERAPCROUTINE completion, void* arg, BOOL resume) {
  if (fault::Fire("SetWaitableTimer")) return FALSE;
  return ::SetWaitableTimer(h, dueTime, period, completion, arg, resume);
}

namespace {
typedef BOOL(WINAPI* SetWaitableTimerExFn)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE,
                                           LPVOID, PREASON_CONTEXT, ULONG);
// The static is initialised once, even when several threads arrive together, and a null result is
// kept as well, so the lookup is never repeated.
SetWaitableTimerExFn LookUpSetWaitableTimerEx() {
  static const SetWaitableTimerExFn fn = [] {
    // GetModuleHandleW adds no reference, so there is nothing to free; kernel32 stays loaded for
    // the life of the process.
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetWaitableTimerExFn>(reinterpret_cast<void*>(
                                   ::GetProcAddress(kernel, "SetWaitableTimerEx")));
  }();
  return fn;
}
}  // namespace

// Asks only whether the function exists and consults no fault point, so SetWaitableTimerEx can
// still fail after a true here.
bool HaveSetWaitableTimerEx() { return LookUpSetWaitableTimerEx() != nullptr; }

BOOL SetWaitableTimerEx(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                        PTIMERAPCROUTINE completion, void* arg, PREASON_CONTEXT wakeContext,
                        ULONG tolerableDelay) {
  // Tested before the lookup, so the fault also fires on a system that lacks the function.
  if (fault::Fire("SetWaitableTimerEx")) return FALSE;
  SetWaitableTimerExFn fn = LookUpSetWaitableTimerEx();
  // Without the function the call fails like a system call: FALSE, with the reason in the thread's
  // last error.
  if (fn == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return fn(h, dueTime, period, completion, arg, wakeContext, tolerableDelay);
}

BOOL CancelWaitableTimer(HANDLE h) { return ::CancelWaitableTimer(h); }

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
  if (fault::Fire("WaitForSingleObject")) return WAIT_FAILED;
  return ::WaitForSingleObject(h, timeoutMs);
}
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
  if (fault::Fire("WaitForMultipleObjects")) return WAIT_FAILED;
  return ::WaitForMultipleObjects(count, handles, waitAll, timeoutMs);
}
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD timeoutMs, BOOL alertable) {
  // Shares its fault name with WaitForMultipleObjects, so one fault point covers both waits.
  if (fault::Fire("WaitForMultipleObjects")) return WAIT_FAILED;
  // With alertable set, the wait can also end with WAIT_IO_COMPLETION after a queued routine ran,
  // such as a timer's completion.
  return ::WaitForMultipleObjectsEx(count, handles, waitAll, timeoutMs, alertable);
}

}  // namespace plat
