#pragma once
// POSIX back end, internal: the process's handle table and its private kernel objects.
//
// One process-wide lock (the kernel lock) guards the handle table and the state of every
// private object. A handle is a table slot, (slot + 1) * 4; a closed slot is reused only after
// every other slot has been used, so a stale handle fails rather than reaching a new object.
// Objects are reference counted (handles and running waits) under the kernel lock.
// Lock order: the named segment's lock (named_objects.h), then the kernel lock.
#include <atomic>
#include <cstdint>

#include "platform/types.h"

namespace plat::posix::kobj {

enum class Kind : uint8_t { Event, Mutex, Semaphore, Timer, Thread, Named };

struct Waiter;

struct WaitLink {
  Waiter* waiter = nullptr;
  DWORD index = 0;
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  Kind kind;
  uint32_t refs = 1;
  WaitLink* head = nullptr;  // waiters, oldest first
  WaitLink* tail = nullptr;
  bool manual = false;
  bool signalled = false;  // event, timer, thread
  DWORD ownerTid = 0;      // mutex: 0 when free
  uint32_t recursion = 0;
  bool abandoned = false;
  LONG count = 0;  // semaphore
  LONG maximum = 0;
  bool armed = false;  // timer
  int64_t dueNs = 0;   // timer: monotonic due time
  DWORD exitCode = 259;  // thread: STILL_ACTIVE until it ends
  int32_t namedIndex = -1;  // Named: the object's index in the shared segment
  uint32_t namedGeneration = 0;
  uint32_t namedType = 0;
  Object* nextMutex = nullptr;  // private mutexes, for abandonment at thread end
  Object* prevMutex = nullptr;
};

void LockKernel();
void UnlockKernel();

// Under the kernel lock: a new handle for obj (takes no reference), or null with the last error.
HANDLE AddHandle(Object* obj);
// Under the kernel lock: the object of a live handle, or null.
Object* Lookup(HANDLE h);
// Under the kernel lock: hands a signalled private object to its waiters, oldest first.
void Satisfy(Object* obj);
// Drops one reference; the last one destroys the object. Takes the locks it needs; call it
// with no lock held.
void Unref(Object* obj);

// Milliseconds and nanoseconds of the monotonic clock.
int64_t NowNs();

// The ending thread gives up the mutexes it owns (they become abandoned).
void AbandonMutexesOf(DWORD tid);
// Makes sure the thread's owned mutexes are abandoned when it ends.
void WatchThreadEnd();

}  // namespace plat::posix::kobj
