// The kernel objects and waits of platform/sync.h on POSIX: private objects under one
// process-wide kernel lock (kernel_objects.h), named ones in the machine's shared segment
// (named_objects.h), one wait covering both (how: docs/platform-posix.md, "Kernel objects").
// The file is organised in these sections, in this order:
//   1. Private objects and the pieces of a wait: the handle table, whether an object is
//      signalled for a thread, acquiring it (TryAcquire: the lowest signalled of a wait's
//      objects), when a wait must look again on its own (NextWake), and the waiters linked to
//      an object.
//   2. The kernel lock and the clock, handles (add, look up, remove), an object signalled and
//      its last reference, and the mutexes a thread owns when it ends.
//   3. The wait: BlockedWait (its first look, its waiter registered, the sleep until it is
//      answered, its waiter removed) and WaitAny, the one wait of every wait call.
//   4. Creating and reaching objects: a private one, a named one (its handle over the
//      segment's object), and a call on a handle of either kind.
//   5. The Win32 calls: CloseHandle's part, GetCurrentProcess, DuplicateHandle, events,
//      mutexes, semaphores, the waitable timer, WaitForSingleObject and
//      WaitForMultipleObjects(Ex).
#include "platform/sync.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/handles_posix.h"
#include "platform/posix/kernel_objects.h"
#include "platform/posix/named_objects.h"
#include "platform/thread_id.h"

namespace plat::posix::kobj {

// One blocked wait, kept on the waiting thread's stack. The result word leaves kPending once, for
// the answer, and wake is the word slept on. Both point at the own members for a purely private
// wait, and into a shared record when a named object is involved, because other processes must
// reach them then.
struct Waiter {
  std::atomic<uint32_t>* result = nullptr;
  std::atomic<uint32_t>* wake = nullptr;
  bool shared = false;
  DWORD tid = 0;
  std::atomic<uint32_t> ownResult{named::kPending};
  std::atomic<uint32_t> ownWake{0};
};

namespace {

// Guards the handle table, the free ring, mutexList, and the state, references and waiter lists of
// Objects. It is not recursive, so code that holds it must not call Unref or AbandonMutexesOf,
// which take it themselves.
pthread_mutex_t kernelLock = PTHREAD_MUTEX_INITIALIZER;
constexpr uint32_t kSlots = 1u << 16;
Object* table[kSlots];
uint32_t freshSlots = 0;
// Ring of closed slots, the oldest at freeHead. It cannot overflow: a slot enters only when its
// table entry is cleared, and there is room for each slot once.
uint32_t freeRing[kSlots];
uint32_t freeHead = 0;
uint32_t freeCount = 0;
// The private mutexes of this process, linked so that a thread's end can find those it still owns.
Object* mutexList = nullptr;

constexpr uint32_t kPending = named::kPending;

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000 * kNsPerMs;
// A wait on a named mutex that a thread of another process owns looks at that process this
// often, so that a dead owner is noticed (and its mutex abandoned) within this time.
constexpr int64_t kOwnerCheckMs = 100;

// What a wait on the process's pseudo-handle waits for: this process's end, never seen.
Object processObject(Kind::Thread);
const HANDLE kProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Whether a wait by tid could take o now. Call with the kernel lock held, as looking at a timer
// can change it: a due timer turns from armed to signalled here, and nothing else fires it.
bool Signalled(Object* o, DWORD tid) {
  switch (o->kind) {
    case Kind::Event:
    case Kind::Thread: return o->signalled;
    case Kind::Timer:
      if (o->armed && NowNs() >= o->dueNs) {
        o->armed = false;
        o->signalled = true;
      }
      return o->signalled;
    // The owner sees its own mutex as signalled, which is what lets recursive waits succeed.
    case Kind::Mutex: return o->ownerTid == 0 || o->ownerTid == tid;
    case Kind::Semaphore: return o->count > 0;
    case Kind::Named: return false;
  }
  return false;
}

// Takes o for tid. Must follow a true Signalled under the same lock hold: nothing is checked
// again, and a semaphore's count would drop below zero. Returns the base code, to which TryAcquire
// adds the position.
DWORD Acquire(Object* o, DWORD tid) {
  switch (o->kind) {
    case Kind::Event:
    case Kind::Timer:
      if (!o->manual) o->signalled = false;
      return WAIT_OBJECT_0;
    case Kind::Mutex: {
      // Abandonment is reported once, to the next taker; with the flag cleared, later waits return
      // WAIT_OBJECT_0 again.
      const DWORD base = o->abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      o->abandoned = false;
      if (o->ownerTid == tid) {
        ++o->recursion;
      } else {
        o->ownerTid = tid;
        o->recursion = 1;
      }
      return base;
    }
    case Kind::Semaphore: --o->count; return WAIT_OBJECT_0;
    // A thread stays signalled after its end, so nothing is consumed and later waits succeed too.
    default: return WAIT_OBJECT_0;
  }
}

// Wakes waiters without giving an answer, so that each looks again and works out a new wake time.
// Timers need this when they are armed or cancelled.
void NotifyWaiters(Object* o) {
  for (WaitLink* l = o->head; l != nullptr; l = l->next) {
    named::WakeAll(l->waiter->wake, l->waiter->shared);
  }
}

// With every lock of the wait held: the lowest signalled position, acquired; kPending when
// none is signalled; WAIT_FAILED when a named object is gone.
DWORD TryAcquire(Object* const* objs, DWORD n, DWORD tid) {
  for (DWORD i = 0; i < n; ++i) {
    Object* o = objs[i];
    if (o->kind == Kind::Named) {
      if (!named::Valid(o->namedIndex, o->namedGeneration, named::kFree)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (named::IsSignalled(o->namedIndex, tid)) return named::Acquire(o->namedIndex, tid) + i;
    } else if (Signalled(o, tid)) {
      return Acquire(o, tid) + i;
    }
  }
  return kPending;
}

// With every lock held: when the wait must look again on its own (time-out, a timer's due
// time, a check of a named mutex's owner in another process, the repair look of a named
// wait pollNs from now); -1 for never.
int64_t NextWake(Object* const* objs, DWORD n, int64_t deadline, int64_t pollNs) {
  int64_t at = deadline;
  auto earlier = [&at](int64_t t) {
    if (at < 0 || t < at) at = t;
  };
  for (DWORD i = 0; i < n; ++i) {
    Object* o = objs[i];
    if (o->kind == Kind::Timer && o->armed) earlier(o->dueNs);
    if (o->kind != Kind::Named) continue;
    if (o->namedType == named::kMutex && named::OwnedElsewhere(o->namedIndex)) {
      earlier(NowNs() + kOwnerCheckMs * kNsPerMs);
    }
    // A signaller that died during a hand-off is repaired by the next lock of the segment.
    earlier(NowNs() + pollNs);
  }
  return at;
}

// Appends at the tail, so Satisfy serves waiters in the order they came.
void Link(Object* o, WaitLink* l) {
  l->prev = o->tail;
  l->next = nullptr;
  if (o->tail != nullptr) {
    o->tail->next = l;
  } else {
    o->head = l;
  }
  o->tail = l;
}

void Unlink(Object* o, WaitLink* l) {
  (l->prev != nullptr ? l->prev->next : o->head) = l->next;
  (l->next != nullptr ? l->next->prev : o->tail) = l->prev;
}

pthread_key_t threadEndKey;
pthread_once_t threadEndOnce = PTHREAD_ONCE_INIT;

// Runs as the key's destructor in the ending thread; the value is the thread id that
// WatchThreadEnd stored. Pthreads calls it only for a non-null value, which a real thread id is.
void OnThreadEnd(void* value) {
  AbandonMutexesOf(static_cast<DWORD>(reinterpret_cast<uintptr_t>(value)));
}

void CreateThreadEndKey() { ::pthread_key_create(&threadEndKey, &OnThreadEnd); }

}  // namespace

int64_t NowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Take this lock after named::Lock, never before it: WaitAny and AbandonMutexesOf hold both in
// that order, and the reverse could deadlock.
void LockKernel() { ::pthread_mutex_lock(&kernelLock); }
void UnlockKernel() { ::pthread_mutex_unlock(&kernelLock); }

// Gives obj a slot and returns its handle, or null with ERROR_NO_SYSTEM_RESOURCES when all 65536
// slots are in use. Call with the kernel lock held; counting the reference is left to the caller.
// Unused slots go first, then the one closed longest ago, so a closed handle's value comes back as
// late as possible.
HANDLE AddHandle(Object* obj) {
  uint32_t slot;
  if (freshSlots < kSlots) {
    slot = freshSlots++;
  } else if (freeCount > 0) {
    slot = freeRing[freeHead];
    freeHead = (freeHead + 1) % kSlots;
    --freeCount;
  } else {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  table[slot] = obj;
  // Handles are non-zero multiples of 4: slot 0 gives 4, slot 9 gives 40. Lookup reverses this.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot + 1) * 4);
}

// Null for a value that is not a live handle, including the pseudo-handle -1, which is no multiple
// of 4. The pointer can be relied on only while the lock is held, unless the caller adds a
// reference.
Object* Lookup(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || v % 4 != 0 || v / 4 > kSlots) return nullptr;
  return table[v / 4 - 1];
}

// Frees the slot but not the object: the handle's reference passes to the caller, and
// CloseKernelHandle drops it with Unref after unlocking.
bool RemoveHandle(HANDLE h, Object** obj) {
  *obj = Lookup(h);
  if (*obj == nullptr) return false;
  const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h) / 4 - 1);
  table[slot] = nullptr;
  freeRing[(freeHead + freeCount) % kSlots] = slot;
  ++freeCount;
  return true;
}

// Hands o to its waiters in queue order for as long as it stays signalled; call with the kernel
// lock held. An auto-reset event or a mutex goes to one waiter, a semaphore with count 2 to two, a
// manual-reset event or an ended thread to all. The waiter owns the object before it runs, so no
// later wait can take it in between.
void Satisfy(Object* o) {
  for (WaitLink* l = o->head; l != nullptr; l = l->next) {
    Waiter* w = l->waiter;
    if (!Signalled(o, w->tid)) break;
    // Worked out before Acquire, which clears the abandoned flag.
    const DWORD base = (o->kind == Kind::Mutex && o->abandoned) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    // The exchange decides between rival answers: a wait on several objects, or one that has just
    // timed out, may be answered already. Then o is not consumed and the next waiter gets its
    // turn.
    uint32_t expected = kPending;
    if (w->result->compare_exchange_strong(expected, base + l->index)) {
      Acquire(o, w->tid);
      named::WakeAll(w->wake, w->shared);
    }
  }
}

void Unref(Object* o) {
  LockKernel();
  const bool last = --o->refs == 0;
  if (last && o->kind == Kind::Mutex) {
    if (o->prevMutex != nullptr) {
      o->prevMutex->nextMutex = o->nextMutex;
    } else if (mutexList == o) {
      mutexList = o->nextMutex;
    }
    if (o->nextMutex != nullptr) o->nextMutex->prevMutex = o->prevMutex;
  }
  UnlockKernel();
  if (!last) return;
  if (o->kind == Kind::Named) {
    if (named::Lock()) {
      named::Release(o->namedIndex, o->namedGeneration);
      named::Unlock();
    } else {
      named::ReleaseLater(o->namedIndex, o->namedGeneration);
    }
  }
  delete o;
}

void AbandonMutexesOf(DWORD tid) {
  const bool attached = named::Attached();
  const bool namedLocked = attached && named::Lock();
  LockKernel();
  for (Object* o = mutexList; o != nullptr; o = o->nextMutex) {
    if (o->ownerTid != tid) continue;
    o->ownerTid = 0;
    o->recursion = 0;
    o->abandoned = true;
    Satisfy(o);
  }
  UnlockKernel();
  if (namedLocked) {
    named::AbandonThread(tid);
    named::Unlock();
  } else if (attached) {
    named::AbandonThreadLater(tid);
  }
}

// Arranges for OnThreadEnd to run when the calling thread ends. The paths that can make a thread
// own a mutex call it: waits, and creation with an initial owner. This covers threads that
// BeginThreadEx did not start.
void WatchThreadEnd() {
  thread_local bool watched = false;
  if (watched) return;
  watched = true;
  ::pthread_once(&threadEndOnce, &CreateThreadEndKey);
  ::pthread_setspecific(threadEndKey,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(GetCurrentThreadId())));
}

namespace {

bool IsMutex(const Object* o) {
  return o->kind == Kind::Mutex || (o->kind == Kind::Named && o->namedType == named::kMutex);
}

// Whether r is a result that a wait on these n objects (with or without a time-out) can give.
bool PossibleResult(DWORD r, Object* const* objs, DWORD n, bool timed) {
  if (r == WAIT_FAILED) return true;
  if (r == WAIT_TIMEOUT) return timed;
  if (r - WAIT_OBJECT_0 < n) return true;
  // Unsigned subtraction rejects smaller codes by wrapping. For n = 3, the code 130 gives 2 and
  // passes if object 2 is a mutex, while 5 wraps to a huge value and fails.
  return r - WAIT_ABANDONED_0 < n && IsMutex(objs[r - WAIT_ABANDONED_0]);
}

// The segment lock is waited for no later than the wait's deadline, but at least a short
// while (a lock word of a killed holder takes some milliseconds to be replaced), so that a
// wait with a short or no time-out still sees an object that is signalled.
constexpr int64_t kLockGraceNs = 50 * kNsPerMs;

// One wait on n objects once its handles are resolved and the objects referenced: the waiter
// it registers with them, and the steps of WaitAny below that need that state.
struct BlockedWait {
  Object* objs[MAXIMUM_WAIT_OBJECTS];
  DWORD n = 0;
  DWORD tid = 0;
  bool anyNamed = false;
  int64_t deadline = -1;  // CLOCK_MONOTONIC ns; -1: no time-out
  Waiter w;
  WaitLink links[MAXIMUM_WAIT_OBJECTS];
  int32_t record = -1;  // the waiter record in the segment, when a named object is waited on
  bool registered = false;
  int64_t pollNs = named::kRepairPollMs * kNsPerMs;

  // The segment lock (when a named object is waited on), then the kernel lock.
  bool LockAll() {
    if (anyNamed && !named::Lock(deadline < 0 ? -1 : std::max(deadline, NowNs() + kLockGraceNs))) {
      return false;
    }
    LockKernel();
    return true;
  }
  void UnlockAll() {
    UnlockKernel();
    if (anyNamed) named::Unlock();
  }
  DWORD Run(DWORD timeoutMs);
  bool Register();
  void SleepUntilAnswered(int64_t wakeAt);
  DWORD Deregister();
};

// The first look with every lock held; when nothing can be acquired, the waiter registered
// and the sleep until a signaller, a time-out or a look of its own gives the answer.
DWORD BlockedWait::Run(DWORD timeoutMs) {
  if (!LockAll()) {
    // The segment lock did not come free within the time-out: nothing was acquired in time.
    const bool timedOut =
        deadline >= 0 && NowNs() >= deadline && plat::GetLastError() == ERROR_TIMEOUT;
    return timedOut ? WAIT_TIMEOUT : WAIT_FAILED;
  }
  DWORD result = TryAcquire(objs, n, tid);
  if (result == kPending && timeoutMs == 0) result = WAIT_TIMEOUT;
  if (result == kPending && !Register()) result = WAIT_FAILED;
  if (!registered) {
    UnlockAll();
    return result;
  }
  const int64_t wakeAt = NextWake(objs, n, deadline, pollNs);
  UnlockAll();
  SleepUntilAnswered(wakeAt);
  return Deregister();
}

// With every lock held: the result and wake words (a waiter record of the segment when a named
// object is among the objects, else this wait's own) linked to every private object. False
// when the segment has no waiter record left.
bool BlockedWait::Register() {
  if (anyNamed) {
    int32_t indexes[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < n; ++i) {
      indexes[i] = objs[i]->kind == Kind::Named ? objs[i]->namedIndex : -1;
    }
    record = named::AddWaiter(tid, indexes, n);
    if (record < 0) return false;
    w.result = named::ResultWord(record);
    w.wake = named::WakeWord(record);
    w.shared = true;
  } else {
    w.result = &w.ownResult;
    w.wake = &w.ownWake;
  }
  for (DWORD i = 0; i < n; ++i) {
    links[i].waiter = &w;
    links[i].index = i;
    if (objs[i]->kind != Kind::Named) Link(objs[i], &links[i]);
  }
  registered = true;
  return true;
}

// With no lock held: sleeps on the wake word until the result word is set, by a signaller, by
// the time-out, or by a look of its own with every lock held (a timer fell due, an owner may
// have died, a repair is due, or a spurious wake-up).
void BlockedWait::SleepUntilAnswered(int64_t wakeAt) {
  for (;;) {
    const uint32_t seen = w.wake->load(std::memory_order_acquire);
    if (w.result->load(std::memory_order_acquire) != kPending) return;
    const int64_t now = NowNs();
    if (deadline >= 0 && now >= deadline) {
      uint32_t expected = kPending;
      w.result->compare_exchange_strong(expected, WAIT_TIMEOUT);
      return;
    }
    if (wakeAt < 0 || now < wakeAt) {
      named::SleepOn(w.wake, seen, w.shared, wakeAt < 0 ? -1 : wakeAt - now);
    }
    if (w.result->load(std::memory_order_acquire) != kPending) return;
    // The repair look comes after 250 ms, then after twice as long each time, up to 2 s.
    pollNs = std::min<int64_t>(pollNs * 2, named::kRepairPollMaxMs * kNsPerMs);
    // Woken without an answer: look again with every lock held (no one else can answer then).
    if (!LockAll()) {
      // Another process holds the segment lock too long: look again later (the deadline holds).
      if (plat::GetLastError() == ERROR_TIMEOUT) {
        wakeAt = NowNs() + pollNs;
        continue;
      }
      uint32_t expected = kPending;
      w.result->compare_exchange_strong(expected, WAIT_FAILED);
      return;
    }
    if (anyNamed) wakeAt = NextWake(objs, n, deadline, pollNs);  // also reaps dead owners
    if (w.result->load() == kPending) {
      const DWORD r = TryAcquire(objs, n, tid);
      if (r != kPending) w.result->store(r);
      wakeAt = NextWake(objs, n, deadline, pollNs);
    }
    UnlockAll();
  }
}

// Unlinks the waiter and gives its record back, and returns the answer the wait may give.
DWORD BlockedWait::Deregister() {
  // A wait that has ended takes the segment lock only if it is free soon; else the record
  // goes at this process's next lock.
  const bool namedLocked = anyNamed && named::Lock(NowNs() + kLockGraceNs);
  LockKernel();
  for (DWORD i = 0; i < n; ++i) {
    if (objs[i]->kind != Kind::Named) Unlink(objs[i], &links[i]);
  }
  if (namedLocked) {
    named::RemoveWaiter(record);
  } else if (anyNamed) {
    // The result word is set (no signaller chooses the record any more); the record goes at
    // this process's next lock.
    named::RemoveWaiterLater(record);
  }
  DWORD result = w.result->load();
  UnlockKernel();
  if (namedLocked) named::Unlock();
  // A named wait's result word lies in the shared segment: take only what this wait can
  // return.
  if (!PossibleResult(result, objs, n, deadline >= 0)) result = WAIT_FAILED;
  if (result == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
  return result;
}

DWORD WaitAny(DWORD n, const HANDLE* handles, DWORD timeoutMs) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  WatchThreadEnd();
  BlockedWait wait;
  wait.n = n;
  wait.tid = GetCurrentThreadId();
  wait.w.tid = wait.tid;  // a signaller acquires for this thread
  wait.deadline =
      timeoutMs == INFINITE ? -1 : NowNs() + static_cast<int64_t>(timeoutMs) * kNsPerMs;
  Object** objs = wait.objs;
  LockKernel();
  for (DWORD i = 0; i < n; ++i) {
    objs[i] = handles[i] == kProcessPseudoHandle ? &processObject : Lookup(handles[i]);
    if (objs[i] == nullptr) {
      UnlockKernel();
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    wait.anyNamed = wait.anyNamed || objs[i]->kind == Kind::Named;
  }
  if (!wait.anyNamed) {
    // Private objects only: the answer is often known at once, under one lock.
    const DWORD r = TryAcquire(objs, n, wait.tid);
    if (r != kPending || timeoutMs == 0) {
      UnlockKernel();
      return r == kPending ? WAIT_TIMEOUT : r;
    }
  }
  for (DWORD i = 0; i < n; ++i) ++objs[i]->refs;
  UnlockKernel();
  const DWORD result = wait.Run(timeoutMs);
  for (DWORD i = 0; i < n; ++i) Unref(objs[i]);
  return result;
}

// Gives a new private object its first handle. Takes ownership of o and deletes it if the table is
// full; null counts as a failed allocation, so callers can pass the result of new unchecked.
HANDLE NewPrivate(Object* o) {
  if (o == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  LockKernel();
  HANDLE h = AddHandle(o);
  if (h != nullptr && o->kind == Kind::Mutex) {
    o->nextMutex = mutexList;
    if (mutexList != nullptr) mutexList->prevMutex = o;
    mutexList = o;
  }
  UnlockKernel();
  if (h == nullptr) {
    delete o;
  } else {
    // Cleared so that a caller testing for ERROR_ALREADY_EXISTS does not see an old error.
    SetLastError(ERROR_SUCCESS);
  }
  return h;
}

// Creates or opens the object in the segment, then wraps it in a local Object, which gives its
// hold on the segment back in Unref. Opening one name twice in a process gives two Objects for the
// same segment object.
HANDLE NewNamed(named::Type type, const char16_t* name, bool manual, bool initial, LONG count,
                LONG maximum, bool initialOwner) {
  const std::u16string_view text(name);
  if (!named::Lock()) return nullptr;
  bool existed = false;
  uint32_t generation = 0;
  const int32_t index = named::CreateOrOpen(type, text.data(), text.size(), manual, initial, count,
                                            maximum, initialOwner, GetCurrentThreadId(),
                                            &existed, &generation);
  named::Unlock();
  if (index < 0) return nullptr;
  if (type == named::kMutex && initialOwner) WatchThreadEnd();
  Object* o = new (std::nothrow) Object(Kind::Named);
  HANDLE h = nullptr;
  if (o != nullptr) {
    o->namedIndex = index;
    o->namedGeneration = generation;
    o->namedType = type;
    LockKernel();
    h = AddHandle(o);
    UnlockKernel();
  } else {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (h == nullptr) {
    // Saved because the clean-up below may change the last error.
    const DWORD error = GetLastError();
    if (named::Lock()) {
      named::Release(index, generation);
      named::Unlock();
    }
    delete o;
    SetLastError(error);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// An empty name counts as no name and gives a private object.
bool HasName(const char16_t* name) { return name != nullptr && *name != 0; }

// Runs op on a private object of kind `kind`, or namedOp on a named one of type `type`.
template <typename Private, typename Named>
BOOL WithObject(HANDLE h, Kind kind, named::Type type, Private op, Named namedOp) {
  LockKernel();
  Object* o = Lookup(h);
  if (o != nullptr && o->kind == kind) {
    // Runs under the kernel lock, so op may change state and call Satisfy but must not lock again.
    const BOOL r = op(o);
    UnlockKernel();
    return r;
  }
  if (o == nullptr || o->kind != Kind::Named || o->namedType != type) {
    UnlockKernel();
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Copied out because o may be deleted once the lock is dropped. Valid checks index and
  // generation again under the segment's lock.
  const int32_t index = o->namedIndex;
  const uint32_t generation = o->namedGeneration;
  UnlockKernel();
  if (!named::Lock()) return FALSE;
  BOOL r = FALSE;
  if (named::Valid(index, generation, type)) {
    r = namedOp(index);
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  named::Unlock();
  return r;
}

// FILETIME counts 100 ns units from 1601-01-01, 11,644,473,600 s before the Unix epoch.
constexpr int64_t kNsPerFileTimeUnit = 100;
constexpr int64_t kFileTimeUnitsPerSecond = kNsPerSecond / kNsPerFileTimeUnit;
constexpr int64_t kUnixEpochFileTimeSeconds = 11644473600;

int64_t FileTimeNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) + kUnixEpochFileTimeSeconds) * kFileTimeUnitsPerSecond +
         ts.tv_nsec / kNsPerFileTimeUnit;
}

}  // namespace
}  // namespace plat::posix::kobj

namespace plat {

using posix::kobj::Kind;
using posix::kobj::Object;
namespace kobj = posix::kobj;
namespace named = posix::named;

namespace {

// The closer of kernel-object handles behind plat::CloseHandle: false when `h` is not one.
bool CloseKernelHandle(HANDLE h) {
  kobj::LockKernel();
  Object* o = nullptr;
  const bool found = kobj::RemoveHandle(h, &o);
  kobj::UnlockKernel();
  if (!found) return false;
  kobj::Unref(o);
  return true;
}

// Registered before main: the closer table is constant-initialised and its lock is a
// function-local static, so the order of static initialisers does not matter.
const bool kernelCloserRegistered = (posix::RegisterHandleCloser(&CloseKernelHandle), true);

}  // namespace

// Must stay equal to kProcessPseudoHandle, which WaitAny recognises without a table entry.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD, BOOL, DWORD options) {
  if (fault::Fire("DuplicateHandle")) return FALSE;
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  kobj::LockKernel();
  Object* o = kobj::Lookup(source);
  HANDLE h = nullptr;
  if (o == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
  } else {
    // Both handles refer to one object, so its state is shared. The reference is added under the
    // lock, so a close of the source in another thread cannot free the object first.
    ++o->refs;
    h = kobj::AddHandle(o);
    if (h == nullptr) --o->refs;  // the source still holds it
  }
  kobj::UnlockKernel();
  if (h == nullptr) return FALSE;
  *target = h;
  // Only a successful duplication closes the source; the failures above leave it open.
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(source);
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, const char16_t* name) {
  if (fault::Fire("CreateEventW")) return nullptr;
  if (kobj::HasName(name)) {
    return kobj::NewNamed(named::kEvent, name, manualReset, initialState, /*count=*/0,
                          /*maximum=*/0, /*initialOwner=*/false);
  }
  Object* o = new (std::nothrow) Object(Kind::Event);
  if (o != nullptr) {
    o->manual = manualReset;
    o->signalled = initialState;
  }
  return kobj::NewPrivate(o);
}

BOOL SetEvent(HANDLE h) {
  return kobj::WithObject(
      h, Kind::Event, named::kEvent,
      [](Object* o) {
        // The first waiter served clears an auto-reset event again; with no waiter it stays set
        // until a wait takes it.
        o->signalled = true;
        kobj::Satisfy(o);
        return TRUE;
      },
      [](int32_t i) { return BOOL{named::SetEvent(i)}; });
}

BOOL ResetEvent(HANDLE h) {
  return kobj::WithObject(
      h, Kind::Event, named::kEvent,
      [](Object* o) {
        o->signalled = false;
        return TRUE;
      },
      [](int32_t i) { return BOOL{named::ResetEvent(i)}; });
}

BOOL PulseEvent(HANDLE h) {
  if (fault::Fire("PulseEvent")) return FALSE;
  return kobj::WithObject(
      h, Kind::Event, named::kEvent,
      [](Object* o) {
        // Only waiters linked at this moment are served, one for auto-reset and all for
        // manual-reset; a wait that starts later finds the event cleared.
        o->signalled = true;
        kobj::Satisfy(o);
        o->signalled = false;
        return TRUE;
      },
      [](int32_t i) { return BOOL{named::PulseEvent(i)}; });
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, const char16_t* name) {
  if (fault::Fire("CreateMutexW")) return nullptr;
  if (kobj::HasName(name)) {
    return kobj::NewNamed(named::kMutex, name, /*manual=*/false, /*initial=*/false, /*count=*/0,
                          /*maximum=*/0, initialOwner);
  }
  Object* o = new (std::nothrow) Object(Kind::Mutex);
  if (o != nullptr && initialOwner) {
    kobj::WatchThreadEnd();
    o->ownerTid = GetCurrentThreadId();
    o->recursion = 1;
  }
  return kobj::NewPrivate(o);
}

BOOL ReleaseMutex(HANDLE h) {
  const DWORD tid = GetCurrentThreadId();
  return kobj::WithObject(
      h, Kind::Mutex, named::kMutex,
      [tid](Object* o) {
        if (o->ownerTid != tid || o->recursion == 0) {
          SetLastError(ERROR_NOT_OWNER);
          return FALSE;
        }
        // Each wait the owner made needs its own release: after three waits, the third release
        // frees the mutex and hands it on.
        if (--o->recursion == 0) {
          o->ownerTid = 0;
          kobj::Satisfy(o);
        }
        return TRUE;
      },
      [tid](int32_t i) { return BOOL{named::ReleaseMutex(i, tid)}; });
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount,
                        const char16_t* name) {
  if (fault::Fire("CreateSemaphoreW")) return nullptr;
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (kobj::HasName(name)) {
    return kobj::NewNamed(named::kSemaphore, name, /*manual=*/false, /*initial=*/false, initialCount,
                          maximumCount, /*initialOwner=*/false);
  }
  Object* o = new (std::nothrow) Object(Kind::Semaphore);
  if (o != nullptr) {
    o->count = initialCount;
    o->maximum = maximumCount;
  }
  return kobj::NewPrivate(o);
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
  return kobj::WithObject(
      h, Kind::Semaphore, named::kSemaphore,
      [&](Object* o) {
        if (releaseCount <= 0) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
        }
        // Compared with the room left, as count + releaseCount could overflow. With maximum 5 and
        // count 3, releasing 3 fails (3 > 2) and changes nothing.
        if (releaseCount > o->maximum - o->count) {
          SetLastError(ERROR_TOO_MANY_POSTS);
          return FALSE;
        }
        if (previousCount != nullptr) *previousCount = o->count;
        o->count += releaseCount;
        kobj::Satisfy(o);
        return TRUE;
      },
      [&](int32_t i) { return BOOL{named::ReleaseSemaphore(i, releaseCount, previousCount)}; });
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, const char16_t* name) {
  if (fault::Fire("CreateWaitableTimerW")) return nullptr;
  if (kobj::HasName(name)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  Object* o = new (std::nothrow) Object(Kind::Timer);
  if (o != nullptr) o->manual = manualReset;
  return kobj::NewPrivate(o);
}

namespace {
BOOL ArmTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE completion) {
  if (dueTime == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (period != 0 || completion != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const int64_t due = dueTime->QuadPart;
  int64_t delay100ns = due < 0 ? -due : due - kobj::FileTimeNow();
  if (delay100ns < 0) delay100ns = 0;
  kobj::LockKernel();
  Object* o = kobj::Lookup(h);
  if (o == nullptr || o->kind != Kind::Timer) {
    kobj::UnlockKernel();
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->dueNs = kobj::NowNs() + delay100ns * kobj::kNsPerFileTimeUnit;
  o->armed = true;
  o->signalled = false;
  kobj::NotifyWaiters(o);
  kobj::UnlockKernel();
  return TRUE;
}
}  // namespace

BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                      PTIMERAPCROUTINE completion, void*, BOOL) {
  if (fault::Fire("SetWaitableTimer")) return FALSE;
  return ArmTimer(h, dueTime, period, completion);
}

bool HaveSetWaitableTimerEx() { return true; }

BOOL SetWaitableTimerEx(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                        PTIMERAPCROUTINE completion, void*, PREASON_CONTEXT, ULONG) {
  if (fault::Fire("SetWaitableTimerEx")) return FALSE;
  return ArmTimer(h, dueTime, period, completion);
}

BOOL CancelWaitableTimer(HANDLE h) {
  kobj::LockKernel();
  Object* o = kobj::Lookup(h);
  if (o == nullptr || o->kind != Kind::Timer) {
    kobj::UnlockKernel();
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Drops the pending due time but leaves signalled as it was.
  o->armed = false;
  kobj::NotifyWaiters(o);
  kobj::UnlockKernel();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
  if (fault::Fire("WaitForSingleObject")) return WAIT_FAILED;
  return kobj::WaitAny(1, &h, timeoutMs);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, timeoutMs, /*alertable=*/FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD timeoutMs, BOOL) {
  if (fault::Fire("WaitForMultipleObjects")) return WAIT_FAILED;
  // With one handle, waiting for all is the same as waiting for any, so only larger counts are
  // refused.
  if (waitAll && count > 1) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  return kobj::WaitAny(count, handles, timeoutMs);
}

}  // namespace plat
