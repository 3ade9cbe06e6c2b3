/*
 * Starts threads through the C runtime, forwards a few thread and clock calls, and counts usable
 * processors. BeginThreadEx packs the routine and its argument into a heap block, which the new
 * thread's Trampoline copies and frees.
 */
#include "platform/win/windows_support.h"
#include "platform/thread.h"

#include <new>

#include "platform/fault.h"
#include "platform/parallel.h"

namespace plat {

namespace {
struct Start {
  ThreadStartRoutine routine;
  void* arg;
};
unsigned __stdcall Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  // Freed before the routine runs, so the block is not lost if the routine ends the thread without
  // returning.
  delete static_cast<Start*>(p);
  return s.routine(s.arg);
}
}  // namespace

HANDLE BeginThreadEx(ThreadStartRoutine start, void* arg, DWORD* threadId) {
  if (fault::Fire("_beginthreadex")) return nullptr;
  Start* s = new (std::nothrow) Start{start, arg};
  if (s == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  unsigned id = 0;
  const uintptr_t h = ::_beginthreadex(nullptr, 0, &Trampoline, s, 0, &id);
  if (h == 0) {
    // No thread started, so Trampoline will not free the block.
    delete s;
    return nullptr;
  }
  // The new thread may already be running before its identifier is stored here.
  if (threadId != nullptr) *threadId = id;
  return reinterpret_cast<HANDLE>(h);
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) { return ::TerminateThread(thread, exitCode); }
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  return ::GetExitCodeThread(thread, exitCode);
}
DWORD GetTickCount() { return ::GetTickCount(); }
void Sleep(DWORD ms) { ::Sleep(ms); }

unsigned ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    // Each round clears the lowest set bit: 1011 becomes 1010, 1000, then 0, which gives 3
    // processors.
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

}  // namespace plat
