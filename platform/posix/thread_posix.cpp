/*
 * Runs threads with Windows-style handles on top of detached pthreads. BeginThreadEx pairs a
 * kernel object with a short-lived Start record and waits until the new thread has published its
 * id. Trampoline runs the routine, then stores the exit code and signals the object under the
 * kernel lock, where GetExitCodeThread reads them. The rest covers tick count, sleeping and the
 * processor count.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/parallel.h"
#include "platform/sync.h"

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/kernel_objects.h"
#include "platform/posix/named_objects.h"
#include "platform/thread_id.h"

namespace plat {
namespace {

namespace kobj = posix::kobj;

struct Start {
  ThreadStartRoutine routine;
  void* arg;
  kobj::Object* thread;          // holds one reference until the thread has ended
  std::atomic<uint32_t> idKnown{0};
  DWORD id = 0;
};

void* Trampoline(void* p) {
  auto* start = static_cast<Start*>(p);
  start->id = GetCurrentThreadId();
  // Copied out before idKnown is set, since `start` may be gone once the starter sees 1.
  kobj::Object* thread = start->thread;
  const ThreadStartRoutine routine = start->routine;
  void* arg = start->arg;
  start->idKnown.store(1);
  // The starter frees `start` after this.
  posix::named::WakeOnly(&start->idKnown, /*shared=*/false);
  const unsigned code = routine(arg);
  // Comes before signalling, so that a waiter released by the thread's end finds its mutexes
  // already given up.
  kobj::AbandonMutexesOf(GetCurrentThreadId());
  kobj::LockKernel();
  // Code and signalled change under one lock, so no reader sees an ended thread without its code.
  thread->exitCode = code;
  thread->signalled = true;
  kobj::Satisfy(thread);
  kobj::UnlockKernel();
  kobj::Unref(thread);
  return nullptr;
}

}  // namespace

HANDLE BeginThreadEx(ThreadStartRoutine start, void* arg, DWORD* threadId) {
  if (fault::Fire("_beginthreadex")) return nullptr;
  auto* thread = new (std::nothrow) kobj::Object(kobj::Kind::Thread);
  auto* s = new (std::nothrow) Start{start, arg, thread};
  if (thread == nullptr || s == nullptr) {
    delete thread;
    delete s;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->refs = 2;  // the handle and the running thread
  kobj::LockKernel();
  HANDLE h = kobj::AddHandle(thread);
  kobj::UnlockKernel();
  if (h == nullptr) {
    delete thread;
    delete s;
    return nullptr;
  }
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t native;
  const int rc = ::pthread_create(&native, &attr, &Trampoline, s);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    // No thread runs to drop the second reference, so closing the handle must release the last
    // one.
    thread->refs = 1;
    CloseHandle(h);
    // pthread_create's EAGAIN is a lack of resources, which Windows reports as memory.
    SetLastError(posix::Win32ErrorFromErrno(rc == EAGAIN ? ENOMEM : rc));
    return nullptr;
  }
  // The loop rechecks the value because a sleep may end without the id being known.
  while (s->idKnown.load() == 0) {
    posix::named::SleepOn(&s->idKnown, 0, /*shared=*/false, /*timeoutNs=*/-1);
  }
  if (threadId != nullptr) *threadId = s->id;
  delete s;
  return h;
}

// Ends no thread: the result is FALSE for every handle, and only the last error differs.
BOOL TerminateThread(HANDLE thread, DWORD) {
  kobj::LockKernel();
  kobj::Object* o = kobj::Lookup(thread);
  kobj::UnlockKernel();
  SetLastError(o == nullptr || o->kind != kobj::Kind::Thread ? ERROR_INVALID_HANDLE
                                                              : ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  kobj::LockKernel();
  kobj::Object* o = kobj::Lookup(thread);
  const bool ok = o != nullptr && o->kind == kobj::Kind::Thread && exitCode != nullptr;
  // A routine that returns STILL_ACTIVE itself looks as if it were still running.
  if (ok) *exitCode = o->signalled ? o->exitCode : STILL_ACTIVE;
  kobj::UnlockKernel();
  if (!ok) SetLastError(ERROR_INVALID_HANDLE);
  return ok;
}

// Wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(kobj::NowNs() / 1000000); }

void Sleep(DWORD ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep leaves the remaining time in `ts`, so the retry sleeps only the rest.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

// Counts the CPUs the caller may run on: 2 when pinned to 2 of 8. Failing that, it takes the
// online count, and at least 1.
unsigned ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace plat
