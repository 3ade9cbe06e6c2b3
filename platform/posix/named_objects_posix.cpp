#include "platform/posix/named_objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/root.h"

namespace plat::posix::named {
namespace {

constexpr uint32_t kMagic = 0x4F56494Bu;
constexpr uint32_t kVersion = 2;
constexpr int kProcesses = kProcessRecords;
constexpr int kObjects = kObjectRecords;
constexpr int kWaiters = kWaiterRecords;
// One process may hold at most this many waiter records, so that it cannot starve the others.
constexpr uint32_t kWaitersPerProcess = kWaiters / 4;
constexpr int kWaitPositions = 64;
constexpr uint32_t kNameMax = 260;

struct ProcessRec {
  uint32_t used;
  int32_t pid;
  uint32_t waiters;       // waiter records of this process
  pthread_mutex_t alive;  // robust; held by the process's keeper thread while it lives
};

struct ObjectRec {
  uint32_t type;
  uint32_t generation;
  uint32_t nameLength;
  char16_t name[kNameMax];
  uint32_t waiting;  // waiter records that name this object; 0 lets signals skip the scan
  uint32_t manual;
  uint32_t signalled;
  int32_t ownerSlot;  // mutex: -1 when free
  uint32_t ownerTid;
  uint32_t recursion;
  uint32_t abandoned;
  int32_t count;
  int32_t maximum;
  uint16_t refs[kProcesses];  // handles per process slot
};

struct WaiterRec {
  uint32_t used;
  int32_t slot;
  uint32_t tid;
  uint32_t count;
  uint64_t order;
  std::atomic<uint32_t> result;
  std::atomic<uint32_t> wake;
  int16_t objects[kWaitPositions];
};

// The object state that a hand-off changes, kept so that repair can redo it.
struct ObjectState {
  uint32_t signalled;
  int32_t ownerSlot;
  uint32_t ownerTid;
  uint32_t recursion;
  uint32_t abandoned;
  int32_t count;
};

// The hand-off in progress. A signaller writes the waiter, the object and the result and a
// copy of the object's state, then kChosen; then sets the waiter's result word, records the
// acquisition, kRecorded, wakes the waiter, kIdle. Whoever repairs after the signaller died
// finishes it: at kChosen the object is put back to the copy and, when the result word holds
// the hand-off's result, acquired again for the waiter; the waiter is woken in every case.
enum HandoffState : uint32_t { kIdle = 0, kChosen = 1, kRecorded = 2 };

struct Handoff {
  std::atomic<uint32_t> state;
  int32_t waiter;
  int32_t object;
  uint32_t result;
  ObjectState before;
  std::atomic<int32_t> pulse;  // index + 1 of the event being pulsed, 0 when none
};

struct Segment {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  uint32_t waiterCount;  // records in use
  uint32_t waiterHigh;   // records at this index and above are unused
  uint32_t reserved;
  pthread_mutex_t lock;  // robust, process-shared; guards everything below
  uint64_t nextOrder;
  Handoff handoff;
  ProcessRec processes[kProcesses];
  ObjectRec objects[kObjects];
  WaiterRec waiters[kWaiters];
};

struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);

Segment* seg = nullptr;
std::mutex attachMutex;
std::atomic<int32_t> mySlot{-1};
bool atforkInstalled = false;

// A test arms a fault on one of these points to end the process there, as a kill would.
void KillPoint(const char* name) {
  if (fault::Fire(name)) ::_exit(kKilledAtPoint);
}

bool InitRobust(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return false;
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int rc = ::pthread_mutex_init(m, &attr);
  ::pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

Segment* MapFile(int fd) {
  void* p = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Segment*>(p);
}

void ForgetSlotInChild() { mySlot.store(-1); }

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Checks an open segment file before mapping it: a regular file of the machine group, mode
// 0660, of a trusted owner, of the size its header states, with this layout's header.
bool CheckSegmentFile(int fd, gid_t group) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode) || st.st_gid != group || (st.st_mode & 07777) != 0660 ||
      !TrustedOwner(st.st_uid, group)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  Header header{};
  if (st.st_size != static_cast<off_t>(sizeof(Segment)) ||
      ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.magic != kMagic || header.version != kVersion || header.size != sizeof(Segment)) {
    return Fail(ERROR_INVALID_DATA);
  }
  return true;
}

// Maps the segment, creating it when it does not exist yet. The creator initialises a private
// file and links it into place, so that no process ever maps a half-built segment.
bool Attach() {
  std::lock_guard<std::mutex> guard(attachMutex);
  if (seg != nullptr) return true;
  if (!atforkInstalled) {
    ::pthread_atfork(nullptr, nullptr, &ForgetSlotInChild);
    atforkInstalled = true;
  }
  gid_t group = 0;
  DWORD error = 0;
  const std::string dir = MachineRoot() + "/kernel";
  if (!MachineGroup(&group, &error) || !SharedDirectory(dir, group, &error)) return Fail(error);
  const std::string path = dir + "/objects";
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      if (!CheckSegmentFile(fd, group)) {
        ::close(fd);
        return false;
      }
      Segment* s = MapFile(fd);
      ::close(fd);
      if (s == nullptr) return Fail(Win32ErrorFromErrno(errno));
      seg = s;
      return true;
    }
    // A link in place of the segment is refused like a segment of the wrong owner.
    if (errno == ELOOP) return Fail(ERROR_ACCESS_DENIED);
    if (errno != ENOENT) return Fail(Win32ErrorFromErrno(errno));
    std::string temp = path + ".XXXXXX";
    fd = ::mkstemp(temp.data());
    if (fd < 0) return Fail(Win32ErrorFromErrno(errno));
    bool ok = ::fchown(fd, static_cast<uid_t>(-1), group) == 0 && ::fchmod(fd, 0660) == 0 &&
              ::ftruncate(fd, sizeof(Segment)) == 0;
    Segment* s = ok ? MapFile(fd) : nullptr;
    ::close(fd);
    ok = s != nullptr && InitRobust(&s->lock);
    for (int i = 0; ok && i < kProcesses; ++i) ok = InitRobust(&s->processes[i].alive);
    if (ok) {
      s->version = kVersion;
      s->size = sizeof(Segment);
      s->magic = kMagic;
      ok = ::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    }
    const int savedErrno = errno;
    ::unlink(temp.c_str());
    if (s != nullptr) ::munmap(s, sizeof(Segment));
    if (!ok) return Fail(Win32ErrorFromErrno(savedErrno));
    // Loop: open what is now in place (ours or a faster creator's).
  }
  return Fail(ERROR_GEN_FAILURE);
}

// Takes a robust mutex for a short check; EOWNERDEAD is repaired by the caller's logic (the
// mutex carries no data of its own), so it is marked consistent at once.
int TryLockRobust(pthread_mutex_t* m) {
  int rc = ::pthread_mutex_trylock(m);
  if (rc == EOWNERDEAD) {
    ::pthread_mutex_consistent(m);
    rc = 0x10000;  // was held by a dead owner; now ours
  }
  return rc;
}

bool SlotValid(int32_t s) { return s >= 0 && s < kProcesses; }
bool ObjectValid(int32_t i) { return i >= 0 && i < kObjects; }

// A process whose keeper thread has ended may still have threads that finish a system call
// (a rename, a write) and descriptors that hold file locks: it counts as alive until it is a
// zombie or gone, so that nothing it held is handed on while it can still act. A pid that
// stays running for 2 s after its keeper ended is taken for a pid used again.
bool StillEnding(int32_t slot, int32_t pid) {
  static std::mutex sinceMutex;
  // slot -> the pid seen ending in it and when it was first seen so (ms); a slot taken by
  // another process since then starts again.
  struct Ending {
    int32_t pid;
    int64_t sinceMs;
  };
  static std::unordered_map<int32_t, Ending> since;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char state = 0;
  const int fd = pid > 0 ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n > 0) {
      buffer[n] = 0;
      const char* end = std::strrchr(buffer, ')');
      if (end != nullptr && end[1] == ' ') state = end[2];
    }
  }
  std::lock_guard<std::mutex> guard(sinceMutex);
  if (state == 0 || state == 'Z' || state == 'X' || state == 'x') {
    since.erase(slot);
    return false;
  }
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t nowMs = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  const auto [it, fresh] = since.emplace(slot, Ending{pid, nowMs});
  if (it->second.pid != pid) it->second = Ending{pid, nowMs};
  if (nowMs - it->second.sinceMs < 2000) return true;
  since.erase(it);
  return false;
}

bool ProcessAlive(int32_t s) {
  if (!SlotValid(s)) return false;
  if (s == mySlot.load(std::memory_order_relaxed)) return true;
  ProcessRec& p = seg->processes[s];
  if (!p.used) return false;
  const int rc = TryLockRobust(&p.alive);
  if (rc == EBUSY) return true;
  if (rc == 0 || rc == 0x10000) {
    ::pthread_mutex_unlock(&p.alive);
    if (StillEnding(s, p.pid)) return true;
  } else {
    // ENOTRECOVERABLE or worse: the lock is beyond use; give the slot a fresh one.
    ::pthread_mutex_destroy(&p.alive);
    InitRobust(&p.alive);
  }
  return false;
}

bool IsSignalledFor(const ObjectRec& o, int32_t slot, DWORD tid) {
  switch (o.type) {
    case kEvent: return o.signalled != 0;
    case kMutex: return o.ownerSlot < 0 || (o.ownerSlot == slot && o.ownerTid == tid);
    case kSemaphore: return o.count > 0;
    default: return false;
  }
}

DWORD AcquireFor(ObjectRec& o, int32_t slot, DWORD tid) {
  switch (o.type) {
    case kEvent:
      if (!o.manual) o.signalled = 0;
      return WAIT_OBJECT_0;
    case kMutex: {
      const DWORD base = o.abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      o.abandoned = 0;
      if (o.ownerSlot == slot && o.ownerTid == tid) {
        ++o.recursion;
      } else {
        o.ownerSlot = slot;
        o.ownerTid = tid;
        o.recursion = 1;
      }
      return base;
    }
    case kSemaphore:
      --o.count;
      return WAIT_OBJECT_0;
    default: return WAIT_OBJECT_0;
  }
}

// Brings a record that another process may have scribbled on back into a usable state.
// Returns false when it cannot be a live object at all.
bool Sanitize(ObjectRec& o) {
  if (o.type == kFree) return false;
  if (o.type > kSemaphore || o.nameLength >= kNameMax) {
    const uint32_t generation = o.generation;
    std::memset(&o, 0, sizeof o);
    o.generation = generation + 1;
    return false;
  }
  o.signalled = o.signalled != 0;
  o.manual = o.manual != 0;
  if (o.type == kMutex && (o.ownerSlot >= kProcesses || (o.ownerSlot < 0 && o.ownerSlot != -1))) {
    o.ownerSlot = -1;  // an owner that cannot exist: the mutex is abandoned
    o.ownerTid = 0;
    o.recursion = 0;
    o.abandoned = 1;
  }
  if (o.type == kSemaphore) {
    if (o.maximum <= 0) o.maximum = 1;
    if (o.count < 0 || o.count > o.maximum) o.count = 0;
  }
  return true;
}

void FreeIfUnreferenced(ObjectRec& o) {
  for (int s = 0; s < kProcesses; ++s) {
    if (o.refs[s] != 0) return;
  }
  o.type = kFree;
  ++o.generation;
  o.nameLength = 0;
}

bool WaiterValid(int32_t i) { return i >= 0 && i < kWaiters; }

// Frees a waiter record and takes it out of every count that includes it.
void DropWaiter(WaiterRec& w) {
  if (!w.used) return;
  w.used = 0;
  if (seg->waiterCount > 0) --seg->waiterCount;
  if (SlotValid(w.slot) && seg->processes[w.slot].waiters > 0) --seg->processes[w.slot].waiters;
  for (uint32_t k = 0; k < w.count && k < kWaitPositions; ++k) {
    const int32_t index = w.objects[k];
    if (ObjectValid(index) && seg->objects[index].waiting > 0) --seg->objects[index].waiting;
  }
  uint32_t high = seg->waiterHigh > kWaiters ? kWaiters : seg->waiterHigh;
  while (high > 0 && !seg->waiters[high - 1].used) --high;
  seg->waiterHigh = high;
}

void Satisfy(int32_t index);

// A dead process's records: its waits are dropped, its mutexes abandoned, its handles closed.
void Reap(int32_t s) {
  if (!SlotValid(s) || s == mySlot.load()) return;
  for (WaiterRec& w : seg->waiters) {
    if (w.used && w.slot == s) DropWaiter(w);
  }
  for (int i = 0; i < kObjects; ++i) {
    ObjectRec& o = seg->objects[i];
    if (o.type == kFree) continue;
    if (o.type == kMutex && o.ownerSlot == s) {
      o.ownerSlot = -1;
      o.ownerTid = 0;
      o.recursion = 0;
      o.abandoned = 1;
      Satisfy(i);
    }
  }
  for (ObjectRec& o : seg->objects) {
    if (o.type == kFree || o.refs[s] == 0) continue;
    o.refs[s] = 0;
    FreeIfUnreferenced(o);
  }
  seg->processes[s].waiters = 0;
  seg->processes[s].used = 0;
}

// Reaps every process that has ended; true when one was found.
bool ReapDead() {
  bool found = false;
  for (int32_t s = 0; s < kProcesses; ++s) {
    if (s != mySlot.load() && seg->processes[s].used && !ProcessAlive(s)) {
      Reap(s);
      found = true;
    }
  }
  return found;
}

ObjectState StateOf(const ObjectRec& o) {
  return ObjectState{o.signalled, o.ownerSlot, o.ownerTid, o.recursion, o.abandoned, o.count};
}

void Restore(ObjectRec& o, const ObjectState& state) {
  o.signalled = state.signalled;
  o.ownerSlot = state.ownerSlot;
  o.ownerTid = state.ownerTid;
  o.recursion = state.recursion;
  o.abandoned = state.abandoned;
  o.count = state.count;
}

// Hands a signalled object to its waiters, oldest first, while it stays signalled.
void Satisfy(int32_t index) {
  if (!ObjectValid(index)) return;
  ObjectRec& o = seg->objects[index];
  int32_t dead[kProcesses];
  int deadCount = 0;
  while (o.waiting != 0) {
    WaiterRec* best = nullptr;
    DWORD bestPos = 0;
    const uint32_t high = seg->waiterHigh > kWaiters ? kWaiters : seg->waiterHigh;
    for (uint32_t i = 0; i < high; ++i) {
      WaiterRec& w = seg->waiters[i];
      if (!w.used || w.count > kWaitPositions || !SlotValid(w.slot)) continue;
      if (w.result.load(std::memory_order_acquire) != kPending) continue;
      if (best != nullptr && w.order >= best->order) continue;
      DWORD pos = 0;
      while (pos < w.count && w.objects[pos] != index) ++pos;
      if (pos == w.count) continue;
      if (!IsSignalledFor(o, w.slot, w.tid)) continue;
      if (!ProcessAlive(w.slot)) {
        if (deadCount < kProcesses) dead[deadCount++] = w.slot;
        DropWaiter(w);
        continue;
      }
      best = &w;
      bestPos = pos;
    }
    if (best == nullptr) break;
    const DWORD base = (o.type == kMutex && o.abandoned) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    Handoff& h = seg->handoff;
    h.waiter = static_cast<int32_t>(best - seg->waiters);
    h.object = index;
    h.result = base + bestPos;
    h.before = StateOf(o);
    h.state.store(kChosen, std::memory_order_release);
    KillPoint("NamedHandoffChosen");
    uint32_t expected = kPending;
    if (best->result.compare_exchange_strong(expected, base + bestPos)) {
      KillPoint("NamedHandoffResult");
      AcquireFor(o, best->slot, best->tid);
      h.state.store(kRecorded, std::memory_order_release);
      KillPoint("NamedHandoffRecorded");
      WakeAll(&best->wake, true);
    }
    h.state.store(kIdle, std::memory_order_release);
  }
  for (int k = 0; k < deadCount; ++k) Reap(dead[k]);
}

// Finishes the hand-off and the pulse that a dead signaller left half done (see Handoff).
void FinishHandoff() {
  Handoff& h = seg->handoff;
  const uint32_t state = h.state.load(std::memory_order_acquire);
  if (state != kIdle && WaiterValid(h.waiter) && ObjectValid(h.object) &&
      seg->objects[h.object].type != kFree) {
    WaiterRec& w = seg->waiters[h.waiter];
    ObjectRec& o = seg->objects[h.object];
    if (state == kChosen) {
      Restore(o, h.before);
      Sanitize(o);
      if (w.used && SlotValid(w.slot) && w.result.load() == h.result) AcquireFor(o, w.slot, w.tid);
    }
    if (w.used) WakeAll(&w.wake, true);
  }
  h.state.store(kIdle, std::memory_order_release);
  const int32_t pulsed = h.pulse.load(std::memory_order_acquire) - 1;
  if (ObjectValid(pulsed) && seg->objects[pulsed].type == kEvent) {
    Satisfy(pulsed);
    seg->objects[pulsed].signalled = 0;
  }
  h.pulse.store(0, std::memory_order_release);
}

// After a holder of the segment lock died: drop what cannot be right, finish its hand-off,
// look for the dead, and hand every signalled object to its waiters.
void Repair() {
  for (ObjectRec& o : seg->objects) {
    Sanitize(o);
    o.waiting = 0;
  }
  for (ProcessRec& p : seg->processes) p.waiters = 0;
  uint32_t waiters = 0;
  uint32_t high = 0;
  for (int i = 0; i < kWaiters; ++i) {
    WaiterRec& w = seg->waiters[i];
    if (!w.used) continue;
    if (w.count > kWaitPositions || !SlotValid(w.slot)) {
      w.used = 0;
      continue;
    }
    ++waiters;
    high = static_cast<uint32_t>(i) + 1;
    ++seg->processes[w.slot].waiters;
    for (uint32_t k = 0; k < w.count; ++k) {
      if (ObjectValid(w.objects[k])) ++seg->objects[w.objects[k]].waiting;
    }
  }
  seg->waiterCount = waiters;
  seg->waiterHigh = high;
  FinishHandoff();
  ReapDead();
  for (int i = 0; i < kObjects; ++i) {
    if (seg->objects[i].type != kFree && seg->objects[i].waiting != 0) Satisfy(i);
  }
}

std::atomic<uint32_t> keeperNever{0};

struct KeeperStart {
  pthread_mutex_t* alive;
  std::atomic<uint32_t> state{0};  // 1 locked, 2 failed
};

void* KeeperMain(void* p) {
  auto* start = static_cast<KeeperStart*>(p);
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  int rc = ::pthread_mutex_lock(start->alive);
  if (rc == EOWNERDEAD) {
    ::pthread_mutex_consistent(start->alive);
    rc = 0;
  }
  start->state.store(rc == 0 ? 1 : 2);
  WakeOnly(&start->state, false);
  if (rc != 0) return nullptr;
  // Holds the alive lock until the process ends; the kernel then marks it owner-dead.
  for (;;) SleepOn(&keeperNever, 0, false, -1);
  return nullptr;
}

// Under the segment lock: a slot for this process, with its keeper thread holding the slot's
// alive lock.
bool Register() {
  if (mySlot.load() >= 0) return true;
  int32_t free = -1;
  for (int s = 0; s < kProcesses; ++s) {
    if (seg->processes[s].used && !ProcessAlive(s)) Reap(s);
    if (!seg->processes[s].used && free < 0) free = s;
  }
  if (free < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  ProcessRec& p = seg->processes[free];
  // A free slot's alive lock is free; a stale owner-dead state is cleared here.
  const int rc = TryLockRobust(&p.alive);
  if (rc == 0 || rc == 0x10000) {
    ::pthread_mutex_unlock(&p.alive);
  } else if (rc != EBUSY) {
    ::pthread_mutex_destroy(&p.alive);
    InitRobust(&p.alive);
  }
  static KeeperStart start;
  start.alive = &p.alive;
  start.state.store(0);
  pthread_t thread;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  const int created = ::pthread_create(&thread, &attr, &KeeperMain, &start);
  ::pthread_attr_destroy(&attr);
  if (created != 0) {
    // pthread_create's EAGAIN is a lack of resources, which Windows reports as memory.
    SetLastError(Win32ErrorFromErrno(created == EAGAIN ? ENOMEM : created));
    return false;
  }
  while (start.state.load() == 0) SleepOn(&start.state, 0, false, -1);
  if (start.state.load() != 1) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  p.pid = ::getpid();
  p.waiters = 0;
  p.used = 1;
  for (ObjectRec& o : seg->objects) o.refs[free] = 0;
  mySlot.store(free);
  return true;
}

}  // namespace

void WakeAll(std::atomic<uint32_t>* word, bool shared) {
  word->fetch_add(1, std::memory_order_release);
  WakeOnly(word, shared);
}

void WakeOnly(std::atomic<uint32_t>* word, bool shared) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE,
            INT_MAX, nullptr, nullptr, 0);
}

void SleepOn(std::atomic<uint32_t>* word, uint32_t seen, bool shared, int64_t timeoutNs) {
  struct timespec ts;
  struct timespec* pts = nullptr;
  if (timeoutNs >= 0) {
    ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
    ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
    pts = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE,
            seen, pts, nullptr, 0);
}

bool Attached() { return mySlot.load(std::memory_order_acquire) >= 0; }

bool Lock() {
  if (seg == nullptr && !Attach()) return false;
  const int rc = ::pthread_mutex_lock(&seg->lock);
  if (rc == EOWNERDEAD) {
    Repair();
    ::pthread_mutex_consistent(&seg->lock);
  } else if (rc != 0) {
    SetLastError(rc == ENOTRECOVERABLE ? ERROR_INVALID_HANDLE : Win32ErrorFromErrno(rc));
    return false;
  }
  if (!Register()) {
    ::pthread_mutex_unlock(&seg->lock);
    return false;
  }
  return true;
}

void Unlock() { ::pthread_mutex_unlock(&seg->lock); }

namespace {

bool StartsWith(const char16_t* name, size_t length, std::u16string_view prefix) {
  return length >= prefix.size() && std::u16string_view(name, prefix.size()) == prefix;
}

int32_t FindOrFree(Type type, const char16_t* name, size_t length, bool* existed,
                   uint32_t* generation, int32_t* freeIndex) {
  const int32_t me = mySlot.load();
  *freeIndex = -1;
  for (int i = 0; i < kObjects; ++i) {
    ObjectRec& o = seg->objects[i];
    if (!Sanitize(o)) {
      if (*freeIndex < 0) *freeIndex = i;
      continue;
    }
    if (o.nameLength != length || std::memcmp(o.name, name, length * sizeof(char16_t)) != 0) {
      continue;
    }
    // Handles of processes that have ended are closed: the object may be gone with them.
    for (int32_t p = 0; p < kProcesses; ++p) {
      if (p != me && o.refs[p] != 0 && !ProcessAlive(p)) Reap(p);
    }
    if (o.type == kFree) {
      if (*freeIndex < 0) *freeIndex = i;
      continue;
    }
    if (o.type != type) {
      SetLastError(ERROR_INVALID_HANDLE);
      return -2;
    }
    if (o.refs[me] == UINT16_MAX) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return -2;
    }
    ++o.refs[me];
    *existed = true;
    *generation = o.generation;
    return i;
  }
  return -1;
}

}  // namespace

namespace {

// The name as the segment keeps it. There is one session: "Local\\X" and "X" name the
// same object; "Global\\X" is another one, as in an interactive session on Windows. False
// with the last error set when no object can have this name (a backslash after the prefix:
// there is no namespace below it).
bool NameInNamespace(const char16_t** name, size_t* length) {
  size_t rest = 0;
  const std::u16string_view local(u"Local\\");
  const std::u16string_view global(u"Global\\");
  if (StartsWith(*name, *length, local)) {
    *name += local.size();
    *length -= local.size();
  } else if (StartsWith(*name, *length, global)) {
    rest = global.size();
  }
  if (std::u16string_view(*name + rest, *length - rest).find(u'\\') != std::u16string_view::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (*length >= kNameMax) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

}  // namespace

uint32_t WaitersOn(const char16_t* name, size_t length) {
  if (!NameInNamespace(&name, &length)) return 0;
  for (const ObjectRec& o : seg->objects) {
    if (o.type != kFree && o.nameLength == length &&
        std::memcmp(o.name, name, length * sizeof(char16_t)) == 0) {
      return o.waiting;
    }
  }
  return 0;
}

int32_t CreateOrOpen(Type type, const char16_t* name, size_t length, bool manual,
                     bool initialState, LONG count, LONG maximum, bool initialOwner,
                     DWORD tid, bool* existed, uint32_t* generation) {
  *existed = false;
  if (!NameInNamespace(&name, &length)) return -1;
  const int32_t me = mySlot.load();
  int32_t freeIndex = -1;
  int32_t found = FindOrFree(type, name, length, existed, generation, &freeIndex);
  if (found == -1 && freeIndex < 0 && ReapDead()) {
    found = FindOrFree(type, name, length, existed, generation, &freeIndex);
  }
  if (found >= 0) return found;
  if (found == -2) return -1;
  if (freeIndex < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return -1;
  }
  ObjectRec& o = seg->objects[freeIndex];
  const uint32_t gen = o.generation + 1;
  std::memset(&o, 0, sizeof o);
  o.generation = gen;
  std::memcpy(o.name, name, length * sizeof(char16_t));
  o.nameLength = static_cast<uint32_t>(length);
  o.refs[me] = 1;
  o.manual = manual;
  o.signalled = initialState;
  o.ownerSlot = (type == kMutex && initialOwner) ? me : -1;
  o.ownerTid = o.ownerSlot >= 0 ? tid : 0;
  o.recursion = o.ownerSlot >= 0 ? 1 : 0;
  o.count = count;
  o.maximum = maximum;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the type makes the record live
  o.type = type;
  *generation = gen;
  return freeIndex;
}

bool Valid(int32_t index, uint32_t generation, Type type) {
  if (!ObjectValid(index)) return false;
  ObjectRec& o = seg->objects[index];
  return Sanitize(o) && o.generation == generation && (type == kFree || o.type == type);
}

void Release(int32_t index, uint32_t generation) {
  if (!Valid(index, generation, kFree)) return;
  ObjectRec& o = seg->objects[index];
  const int32_t me = mySlot.load();
  if (o.refs[me] > 0) --o.refs[me];
  FreeIfUnreferenced(o);
}

bool IsSignalled(int32_t index, DWORD tid) {
  return ObjectValid(index) && IsSignalledFor(seg->objects[index], mySlot.load(), tid);
}

DWORD Acquire(int32_t index, DWORD tid) {
  if (!ObjectValid(index)) return WAIT_FAILED;
  return AcquireFor(seg->objects[index], mySlot.load(), tid);
}

bool OwnedElsewhere(int32_t index) {
  if (!ObjectValid(index)) return false;
  ObjectRec& o = seg->objects[index];
  if (!Sanitize(o)) return false;
  if (o.type != kMutex || o.ownerSlot < 0 || o.ownerSlot == mySlot.load()) return false;
  if (ProcessAlive(o.ownerSlot)) return true;
  Reap(o.ownerSlot);
  return false;
}

bool SetEvent(int32_t index) {
  ObjectRec& o = seg->objects[index];
  o.signalled = 1;
  Satisfy(index);
  return true;
}

bool ResetEvent(int32_t index) {
  seg->objects[index].signalled = 0;
  return true;
}

bool PulseEvent(int32_t index) {
  ObjectRec& o = seg->objects[index];
  seg->handoff.pulse.store(index + 1, std::memory_order_release);
  o.signalled = 1;
  Satisfy(index);
  KillPoint("NamedPulseSatisfied");
  o.signalled = 0;
  seg->handoff.pulse.store(0, std::memory_order_release);
  return true;
}

bool ReleaseMutex(int32_t index, DWORD tid) {
  ObjectRec& o = seg->objects[index];
  if (o.ownerSlot != mySlot.load() || o.ownerTid != tid || o.recursion == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  if (--o.recursion == 0) {
    o.ownerSlot = -1;
    o.ownerTid = 0;
    Satisfy(index);
  }
  return true;
}

bool ReleaseSemaphore(int32_t index, LONG count, LONG* previous) {
  ObjectRec& o = seg->objects[index];
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (o.count < 0 || o.count > o.maximum || count > o.maximum - o.count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return false;
  }
  if (previous != nullptr) *previous = o.count;
  o.count += count;
  Satisfy(index);
  return true;
}

int32_t AddWaiter(DWORD tid, const int32_t* objects, DWORD count) {
  if (count > kWaitPositions) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const int32_t me = mySlot.load();
  ProcessRec& self = seg->processes[me];
  if (self.waiters >= kWaitersPerProcess) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return -1;
  }
  for (int round = 0; round < 2; ++round) {
    const uint32_t high = seg->waiterHigh > kWaiters ? kWaiters : seg->waiterHigh;
    for (uint32_t i = 0; i <= high && i < kWaiters; ++i) {
      WaiterRec& w = seg->waiters[i];
      if (w.used) continue;
      w.slot = me;
      w.tid = tid;
      w.count = count;
      w.order = seg->nextOrder++;
      for (DWORD k = 0; k < count; ++k) {
        w.objects[k] = static_cast<int16_t>(objects[k]);
        if (ObjectValid(objects[k])) ++seg->objects[objects[k]].waiting;
      }
      w.result.store(kPending);
      w.used = 1;
      ++seg->waiterCount;
      ++self.waiters;
      if (i >= high) seg->waiterHigh = i + 1;
      return static_cast<int32_t>(i);
    }
    // Full: what ended processes left is taken back before the wait fails.
    if (round == 0 && !ReapDead()) break;
  }
  SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  return -1;
}

void RemoveWaiter(int32_t waiter) {
  if (!WaiterValid(waiter)) return;
  DropWaiter(seg->waiters[waiter]);
}

void TablesRange(size_t* begin, size_t* end) {
  *begin = offsetof(Segment, objects);
  *end = sizeof(Segment);
}

std::atomic<uint32_t>* ResultWord(int32_t waiter) { return &seg->waiters[waiter].result; }
std::atomic<uint32_t>* WakeWord(int32_t waiter) { return &seg->waiters[waiter].wake; }

void AbandonThread(DWORD tid) {
  const int32_t me = mySlot.load();
  for (int i = 0; i < kObjects; ++i) {
    ObjectRec& o = seg->objects[i];
    if (o.type == kMutex && o.ownerSlot == me && o.ownerTid == tid) {
      o.ownerSlot = -1;
      o.ownerTid = 0;
      o.recursion = 0;
      o.abandoned = 1;
      Satisfy(i);
    }
  }
}

}  // namespace plat::posix::named
