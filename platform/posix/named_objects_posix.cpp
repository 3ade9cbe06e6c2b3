// The machine-wide named events, mutexes and semaphores of named_objects.h: one shared segment
// of plain words below the machine root (how and why: docs/platform-posix.md, "Kernel objects").
// The file is organised in these sections, in this order:
//   1. The segment's layout: header, lock word, hand-off record, process slots, object and
//      waiter records (the structs and their limits), and this process's own state (its slot,
//      its hold of the lock, the work deferred until its next lock, a lost segment).
//   2. Attaching: the segment file checked, made under a private name with its blocks
//      allocated, mapped, guarded against SIGBUS, and opened again by a forked child.
//   3. Liveness from the kernel: the byte locks of the slots (live, and inside the lock), and
//      whether a process is alive.
//   4. Objects: whether one is signalled for a thread, acquiring it, checking a record before
//      use, freeing an unreferenced one.
//   5. Reaping the slots of ended processes: their waiter records dropped, handles released,
//      mutexes abandoned.
//   6. Signals and hand-offs: an object handed to its oldest waiters in recorded steps, and the
//      repair that completes or undoes a hand-off a dead signaller left.
//   7. The segment lock: this process's slot and header put right, the lock word taken (a dead
//      holder replaced, a stalled one waited out), Lock and Unlock, and the futex calls.
//   8. Names: "Local\", "Global\", finding or making the object of a name (CreateOrOpen).
//   9. The calls on objects (set, reset, pulse, release) and on waiter records, with their
//      deferred forms for when the lock cannot be taken, and a thread's end.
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
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/root.h"

namespace plat::posix::named {
namespace {

constexpr uint32_t kMagic = 0x4F56494Bu;
constexpr uint32_t kVersion = 4;
constexpr int kProcesses = kProcessRecords;
constexpr int kObjects = kObjectRecords;
constexpr int kWaiters = kWaiterRecords;
// One process, and one account, may hold at most this many waiter records, so that neither
// can starve the others.
constexpr uint32_t kWaitersPerProcess = kWaiters / 4;
constexpr uint32_t kWaitersPerAccount = kWaiters / 4;
constexpr int kWaitPositions = 64;
constexpr uint32_t kNameMax = 260;
// The segment file's mode: read and write for its owner and the machine group, nothing else.
constexpr mode_t kSegmentMode = 0660;
// The unit of st_blocks.
constexpr uint64_t kStatBlockBytes = 512;
// The page that a SIGBUS in the mapping is replaced by.
constexpr uintptr_t kPageBytes = 4096;
// The boot id's text: 32 hexadecimal digits (with dashes between groups).
constexpr int kBootIdDigits = 32;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000 * kNsPerMs;
// How much longer than kLockStallMs a thread waits for the process-local lock (which the
// process's other threads hold while they wait for the segment lock) before it fails.
constexpr int64_t kProcessLockSlackMs = 500;

// The segment lock word: 0 when free, else the holder's slot + 1 (bits 0-10), whether a
// process may sleep on it (bit 11) and the holder's acquisition count (bits 12-31), so that
// a word that stays the same is one acquisition that lasts.
constexpr uint32_t kOwnerMask = 0x7FFu;
constexpr uint32_t kContended = 0x800u;
static_assert(kProcesses < kOwnerMask);

// Byte-range locks on the segment file (beyond its end, so they cover no data): the byte
// kLiveBase + s is write-locked by the process in slot s for its whole life, through the one
// descriptor it keeps open. They are locks of that open file (F_OFD_SETLK), not of the
// process: another descriptor of the file that the process opens and closes leaves them, and
// a forked child, which shares the description, reopens the file before it claims a slot of
// its own (see ForgetSlotInChild). The kernel drops them when the process has ended, so they
// tell liveness with nothing in the segment to trust.
constexpr off_t kLiveBase = off_t{1} << 30;
// The byte kHeldBase + s is write-locked by the process in slot s from just before it takes
// the segment lock word until just after it lets it go: a word that names a slot whose byte
// is free was written by another process (or left by an ended one) and may be taken over;
// one whose slot holds its byte may be real, and is never taken from it.
constexpr off_t kHeldBase = kLiveBase + kProcesses;

struct ProcessRec {
  uint32_t used;
  int32_t pid;
  uint32_t waiters;  // waiter records of this process
  uint32_t uid;      // its account, for the account's share of the waiter records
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

// The first 64 bytes: the layout and the boot the segment belongs to.
struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  uint32_t reserved;
  unsigned char boot[16];  // /proc/sys/kernel/random/boot_id of the boot that made the state
  unsigned char unused[32];
};
static_assert(sizeof(Header) == 64);

struct Segment {
  Header header;
  std::atomic<uint32_t> lock;  // the segment lock word; guards everything below
  uint32_t waiterCount;  // records in use
  uint32_t waiterHigh;   // records at this index and above are unused
  uint32_t reserved;
  uint64_t nextOrder;
  Handoff handoff;
  ProcessRec processes[kProcesses];
  ObjectRec objects[kObjects];
  WaiterRec waiters[kWaiters];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);

Segment* seg = nullptr;
int segFd = -1;
std::mutex attachMutex;
std::atomic<int32_t> mySlot{-1};
bool atforkInstalled = false;
unsigned char bootId[16];
uid_t myUid = 0;
// The threads of this process take the segment lock one at a time: held from Lock to Unlock.
std::timed_mutex processLock;
uint32_t heldWord = 0;      // the lock word this process wrote, while it holds the lock
uint32_t acquisitions = 0;  // this process's acquisition count
bool slotFresh = false;     // the slot was just claimed; its record is still the last user's
uint32_t ownWaiters = 0;    // this process's waiter records
// Work that had to wait for the segment lock (it could not be taken when due).
struct Deferred {
  std::mutex mutex;
  std::vector<int32_t> waiters;
  std::vector<std::pair<int32_t, uint32_t>> releases;
  std::vector<DWORD> abandons;
};
Deferred deferred;
std::atomic<bool> deferredPending{false};
// Set when the mapping no longer shows the segment (its file was cut short, or a forked child
// could not map it again): every later lock fails.
std::atomic<bool> segmentLost{false};

// A test arms a fault on one of these points to end the process there, as a kill would.
void KillPoint(const char* name) {
  if (fault::Fire(name)) ::_exit(kKilledAtPoint);
}

Segment* MapFile(int fd) {
  void* p = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Segment*>(p);
}

// A child of fork shares its parent's open segment file (through the descriptor and through
// the mapping), and with it the liveness lock of the parent's slot: it opens the file anew and
// maps it again in the same place, so that a child that outlives its parent does not keep the
// parent's slot alive, and claims a slot of its own. When the file cannot be opened or mapped
// again, the child's named calls fail.
void ForgetSlotInChild() {
  if (segFd >= 0) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", segFd);
    const int fresh = ::open(self, O_RDWR | O_CLOEXEC);
    const bool moved = fresh >= 0 && seg != nullptr &&
                       ::mmap(seg, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                              fresh, 0) != MAP_FAILED &&
                       ::dup3(fresh, segFd, O_CLOEXEC) >= 0;
    if (!moved) {
      // The inherited mapping would keep the parent's lock: it goes, and with it the segment.
      if (seg != nullptr) {
        ::mmap(seg, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
               -1, 0);
      }
      ::close(segFd);
      segmentLost.store(true);
    }
    if (fresh >= 0) ::close(fresh);
  }
  mySlot.store(-1);
  heldWord = 0;
  ownWaiters = 0;
  new (&processLock) std::timed_mutex;  // another thread may have held it at the fork
  new (&deferred) Deferred;
  deferredPending.store(false);
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool ReadBootId(unsigned char out[16]) {
  std::memset(out, 0, 16);
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  int k = 0;
  for (ssize_t i = 0; i < n && k < kBootIdDigits; ++i) {
    const char c = text[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    out[k / 2] = static_cast<unsigned char>(out[k / 2] | (k % 2 == 0 ? v << 4 : v));
    ++k;
  }
  return k == 32;
}

void WriteHeader(Header& h) {
  h.version = kVersion;
  h.size = sizeof(Segment);
  std::memcpy(h.boot, bootId, sizeof h.boot);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  h.magic = kMagic;
}

// Whether any process holds a slot of the segment open as fd (one question for every slot).
bool AnySlotLive(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLiveBase;
  fl.l_len = 2 * kProcesses;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: taken for yes
  return fl.l_type != F_UNLCK;
}

// Checks an open segment file before mapping it: a regular file of the machine group, mode
// 0660, of a trusted owner, of the size its header states, with this layout's header. A
// header that is not this layout's, in a segment of the right size that no live process
// holds, is state no one uses (garbled, or left by another build): it is written anew, naming
// no boot, so that the first lock empties the segment. While a process holds a slot, the
// header is its to put right (at its next lock), and the segment is refused meanwhile. Its
// blocks are allocated if they are not yet (a sparse file would fault on a full disk).
bool CheckSegmentFile(int fd, gid_t group) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode) || st.st_gid != group || (st.st_mode & 07777) != kSegmentMode ||
      !TrustedOwner(st.st_uid, group)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  Header header{};
  if (st.st_size != static_cast<off_t>(sizeof(Segment)) ||
      ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return Fail(ERROR_INVALID_DATA);
  }
  if (header.magic != kMagic || header.version != kVersion || header.size != sizeof(Segment)) {
    if (AnySlotLive(fd)) return Fail(ERROR_INVALID_DATA);
    Header fresh{};
    WriteHeader(fresh);
    std::memset(fresh.boot, 0, sizeof fresh.boot);
    if (::pwrite(fd, &fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) {
      return Fail(ERROR_INVALID_DATA);
    }
  }
  if (static_cast<uint64_t>(st.st_blocks) * kStatBlockBytes < sizeof(Segment)) {
    const int rc = ::posix_fallocate(fd, 0, sizeof(Segment));
    if (rc != 0) return Fail(rc == ENOSPC ? ERROR_DISK_FULL : Win32ErrorFromErrno(rc));
  }
  return true;
}

// Makes a new segment under a private name, with every block allocated, and links it into
// place (EEXIST: a faster process made one). Whatever fails, the private file is removed.
bool MakeSegment(const std::string& path, gid_t group) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(Win32ErrorFromErrno(errno));
  int error = 0;
  if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 || ::fchmod(fd, kSegmentMode) != 0) error = errno;
  if (error == 0) error = ::posix_fallocate(fd, 0, sizeof(Segment));
  Header header{};
  if (error == 0) {
    WriteHeader(header);
    if (::pwrite(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
      error = errno != 0 ? errno : EIO;
    }
  }
  if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) error = errno;
  ::close(fd);
  ::unlink(temp.c_str());
  if (error == 0) return true;
  return Fail(error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : Win32ErrorFromErrno(error));
}

// A page of the mapping that the file no longer has (another process truncated it) faults
// with SIGBUS: the page is replaced with private zeroes, so that the process goes on, and the
// segment counts as lost (every later lock fails). Other faults go to the handler before.
struct sigaction busBefore;

void OnBus(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  const auto base = reinterpret_cast<uintptr_t>(seg);
  if (seg != nullptr && at >= base && at < base + sizeof(Segment)) {
    const uintptr_t page = at & ~(kPageBytes - 1);
    if (::mmap(reinterpret_cast<void*>(page), kPageBytes, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      segmentLost.store(true);
      return;
    }
  }
  if ((busBefore.sa_flags & SA_SIGINFO) != 0 && busBefore.sa_sigaction != nullptr) {
    busBefore.sa_sigaction(signal, info, context);
  } else if (busBefore.sa_handler != SIG_DFL && busBefore.sa_handler != SIG_IGN) {
    busBefore.sa_handler(signal);
  } else {
    ::signal(SIGBUS, SIG_DFL);  // the fault comes again and ends the process
  }
}

void GuardMapping() {
  struct sigaction action {};
  action.sa_sigaction = &OnBus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &busBefore);
}

// Maps the segment, creating it when it does not exist yet. The creator makes a private file
// and links it into place, so that no process ever maps a half-made segment.
bool Attach() {
  std::lock_guard<std::mutex> guard(attachMutex);
  if (seg != nullptr) return true;
  if (!atforkInstalled) {
    ::pthread_atfork(nullptr, nullptr, &ForgetSlotInChild);
    atforkInstalled = true;
  }
  ReadBootId(bootId);
  myUid = ::geteuid();
  gid_t group = 0;
  DWORD error = 0;
  const std::string dir = MachineRoot() + "/kernel";
  if (!MachineGroup(&group, &error) || !SharedDirectory(dir, group, &error)) return Fail(error);
  const std::string path = dir + "/objects";
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      if (!CheckSegmentFile(fd, group)) {
        ::close(fd);
        return false;
      }
      Segment* s = MapFile(fd);
      if (s == nullptr) {
        const int saved = errno;
        ::close(fd);
        return Fail(Win32ErrorFromErrno(saved));
      }
      // The descriptor stays open for the process's life: its byte-range locks tell the
      // others that this process lives, and closing any descriptor of the file would drop them.
      segFd = fd;
      seg = s;
      GuardMapping();
      return true;
    }
    // A link in place of the segment is refused like a segment of the wrong owner.
    if (errno == ELOOP) return Fail(ERROR_ACCESS_DENIED);
    if (errno != ENOENT) return Fail(Win32ErrorFromErrno(errno));
    if (!MakeSegment(path, group)) return false;
    // Loop: open what is now in place (ours or a faster creator's).
  }
  return Fail(ERROR_GEN_FAILURE);
}

bool SlotValid(int32_t s) { return s >= 0 && s < kProcesses; }
bool ObjectValid(int32_t i) { return i >= 0 && i < kObjects; }

// Whether another open file holds a lock on the byte at `at` (the kernel's answer; taken for
// true when it cannot tell).
bool ByteLocked(off_t at) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (::fcntl(segFd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// Write-locks (or unlocks) the byte at `at` for this process's open file: false when another
// holds it.
bool LockByte(off_t at, bool on) {
  struct flock fl {};
  fl.l_type = on ? F_WRLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return ::fcntl(segFd, F_OFD_SETLK, &fl) == 0;
}

// Whether a live process holds slot s.
bool SlotLive(int32_t s) { return ByteLocked(kLiveBase + s); }

// Claims slot s for this process: false when another live process holds it.
bool ClaimSlot(int32_t s) { return LockByte(kLiveBase + s, /*on=*/true); }

// Whether the process of slot s is between taking the segment lock word and letting it go.
bool SlotHolding(int32_t s) { return ByteLocked(kHeldBase + s); }

int64_t MonotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / kNsPerMs;
}

// A process found alive is not asked about again for kAliveKnownMs: the question is a system
// call, and signals ask it under the segment lock for every waiter they may choose. (A signal
// asks afresh about the one waiter it then hands the object to.)
constexpr int64_t kAliveKnownMs = 20;
int64_t aliveUntil[kProcesses];

bool ProcessAlive(int32_t s) {
  if (!SlotValid(s)) return false;
  if (s == mySlot.load(std::memory_order_relaxed)) return true;
  const int64_t now = MonotonicMs();
  if (now < aliveUntil[s]) return true;
  if (!SlotLive(s)) return false;
  aliveUntil[s] = now + kAliveKnownMs;
  return true;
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
void ReapSlot(int32_t s) {
  if (!SlotValid(s)) return;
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

void Reap(int32_t s) {
  if (s != mySlot.load()) ReapSlot(s);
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
  // Each round hands the object to one waiter or ends; the bound holds when other processes
  // rewrite the records meanwhile.
  for (int round = 0; o.waiting != 0 && round <= kWaiters; ++round) {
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
    // The one chosen is asked about afresh: a process known alive a few milliseconds ago may
    // have ended since (killed and waited for by the very process that now signals), and what
    // it was handed would be lost with it.
    if (best->slot != mySlot.load(std::memory_order_relaxed) && !SlotLive(best->slot)) {
      aliveUntil[best->slot] = 0;
      if (deadCount < kProcesses) dead[deadCount++] = best->slot;
      DropWaiter(*best);
      continue;
    }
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
      WakeAll(&best->wake, /*shared=*/true);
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
    if (w.used) WakeAll(&w.wake, /*shared=*/true);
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

// Claims a slot for this process: the first whose liveness byte no live process holds,
// looked for from a place that depends on the pid (so that processes starting together do not
// all try the same slots). No lock is needed: the kernel gives each byte to one process.
bool ClaimOwnSlot() {
  if (mySlot.load() >= 0) return true;
  const int32_t from = static_cast<int32_t>(::getpid() % kProcesses);
  for (int32_t k = 0; k < kProcesses; ++k) {
    const int32_t s = (from + k) % kProcesses;
    if (ClaimSlot(s)) {
      mySlot.store(s);
      slotFresh = true;
      return true;
    }
  }
  return Fail(ERROR_NO_SYSTEM_RESOURCES);
}

// Under the segment lock: the records of this process's slot say what this process knows, so
// that a record another process rewrote is right again at this process's next call.
void RestoreOwnRecord() {
  const int32_t me = mySlot.load();
  ProcessRec& p = seg->processes[me];
  if (slotFresh) {
    // The last process of this slot has ended (its liveness byte was free): what it left goes.
    ReapSlot(me);
    for (ObjectRec& o : seg->objects) o.refs[me] = 0;
    slotFresh = false;
  }
  p.pid = ::getpid();
  p.uid = myUid;
  p.waiters = ownWaiters;
  p.used = 1;
}

// Under the segment lock: a header rewritten by another process is put right; a segment of
// another boot (written back after a power cut, or copied) is emptied first, unless a process
// of this boot is attached to it (then it was only the header that was rewritten).
void CheckHeader() {
  Header& h = seg->header;
  const bool sameBoot = std::memcmp(h.boot, bootId, sizeof h.boot) == 0;
  if (sameBoot && h.magic == kMagic && h.version == kVersion && h.size == sizeof(Segment)) return;
  bool othersAttached = false;
  for (int32_t s = 0; s < kProcesses && !othersAttached && !sameBoot; ++s) {
    othersAttached = s != mySlot.load() && SlotLive(s);
  }
  if (!sameBoot && !othersAttached) {
    seg->waiterCount = 0;
    seg->waiterHigh = 0;
    seg->nextOrder = 0;
    std::memset(static_cast<void*>(&seg->handoff), 0, sizeof seg->handoff);
    std::memset(static_cast<void*>(seg->processes), 0, sizeof seg->processes);
    std::memset(static_cast<void*>(seg->objects), 0, sizeof seg->objects);
    std::memset(static_cast<void*>(seg->waiters), 0, sizeof seg->waiters);
    ownWaiters = 0;
  }
  WriteHeader(h);
}

// Work that could not wait for the lock when it was due (see Deferred).
void RunDeferred();

uint32_t Owner(uint32_t word) { return word & kOwnerMask; }

// A holder keeps the lock for microseconds; one that has kept it this long is looked at.
constexpr int64_t kAskKernelMs = 2;

// Takes the segment lock word for this process (whose threads are already serialised by
// processLock, and which holds its held byte). True when taken; *repair when it was taken
// from a holder that is gone or from a word no holder wrote; false with ERROR_TIMEOUT when a
// holder kept it past the bound.
bool TakeWord(bool* repair, int64_t deadlineNs) {
  *repair = false;
  const uint32_t me = static_cast<uint32_t>(mySlot.load()) + 1;
  uint32_t mine = (++acquisitions << 12) | me;
  if (mine >> 12 == 0) mine = (++acquisitions << 12) | me;
  uint32_t v = 0;
  if (seg->lock.compare_exchange_strong(v, mine, std::memory_order_acquire)) {
    heldWord = mine;
    return true;
  }
  mine |= kContended;  // others may sleep on it: whoever lets it go wakes one
  uint32_t last = v;
  int64_t lastChange = MonotonicMs();
  int64_t sliceMs = 1;
  for (;;) {
    v = seg->lock.load(std::memory_order_acquire);
    const uint32_t owner = Owner(v);
    const bool take = owner == 0;
    // An owner that cannot exist, this process (which does not hold it: another process wrote
    // the word) or a slot whose process has ended: the lock is free to take over. The kernel
    // is asked only about a word that has stayed the same for kAskKernelMs.
    const int64_t now = MonotonicMs();
    bool gone = !take && (owner > static_cast<uint32_t>(kProcesses) || owner == me ||
                          (v == last && now - lastChange >= kAskKernelMs &&
                           !SlotLive(static_cast<int32_t>(owner) - 1)));
    if (v != last) {
      last = v;
      lastChange = now;
      sliceMs = 1;
    } else if (!take && !gone && now - lastChange >= kLockStallMs) {
      // One acquisition held this long: a holder inside its lock (held byte locked: stopped,
      // preempted, or slow) is waited out no longer, and the call fails; a word whose slot
      // holds no held byte was written by another process, and is replaced.
      if (SlotHolding(static_cast<int32_t>(owner) - 1)) return Fail(ERROR_TIMEOUT);
      gone = true;
    }
    if (take || gone) {
      if (seg->lock.compare_exchange_strong(v, mine, std::memory_order_acquire)) {
        heldWord = mine;
        *repair = gone;
        return true;
      }
      continue;
    }
    int64_t sleepNs = sliceMs * kNsPerMs;
    if (deadlineNs >= 0) {
      const int64_t left = deadlineNs - now * kNsPerMs;
      if (left <= 0) return Fail(ERROR_TIMEOUT);
      if (left < sleepNs) sleepNs = left;
    }
    if ((v & kContended) == 0 &&
        !seg->lock.compare_exchange_strong(v, v | kContended, std::memory_order_relaxed)) {
      continue;
    }
    SleepOn(&seg->lock, v | kContended, /*shared=*/true, sleepNs);
    if (sliceMs < 16) sliceMs *= 2;
  }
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
    ts.tv_sec = static_cast<time_t>(timeoutNs / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(timeoutNs % kNsPerSecond);
    pts = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE,
            seen, pts, nullptr, 0);
}

bool Attached() { return mySlot.load(std::memory_order_acquire) >= 0; }

bool Lock(int64_t deadlineNs) {
  if (seg == nullptr && !Attach()) return false;
  if (segmentLost.load()) return Fail(ERROR_INVALID_HANDLE);
  // Against the system clock (pthread_mutex_timedlock), which the thread sanitizer knows; a
  // clock step only moves the bound.
  int64_t boundNs = (kLockStallMs + kProcessLockSlackMs) * kNsPerMs;
  if (deadlineNs >= 0) {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t left = deadlineNs - (static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec);
    boundNs = left < 0 ? 0 : left < boundNs ? left : boundNs;
  }
  if (!processLock.try_lock_until(std::chrono::system_clock::now() +
                                  std::chrono::nanoseconds(boundNs))) {
    return Fail(ERROR_TIMEOUT);
  }
  bool repair = false;
  if (!ClaimOwnSlot()) {
    processLock.unlock();
    return false;
  }
  // Before the word is this process's, so that no one ever finds it so without the byte. (A
  // byte another process holds is left to it: the others then wait this process out too.)
  const off_t held = kHeldBase + mySlot.load();
  LockByte(held, /*on=*/true);
  if (!TakeWord(&repair, deadlineNs)) {
    LockByte(held, /*on=*/false);
    processLock.unlock();
    return false;
  }
  CheckHeader();
  if (repair) Repair();
  RestoreOwnRecord();
  RunDeferred();
  return true;
}

void Unlock() {
  uint32_t v = seg->lock.load(std::memory_order_relaxed);
  // A word that is not this process's any more (taken over, or rewritten) is left alone.
  while ((v & ~kContended) == (heldWord & ~kContended)) {
    if (seg->lock.compare_exchange_weak(v, 0, std::memory_order_release)) {
      if ((v & kContended) != 0) {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seg->lock), FUTEX_WAKE, 1, nullptr,
                  nullptr, 0);
      }
      break;
    }
  }
  heldWord = 0;
  LockByte(kHeldBase + mySlot.load(), /*on=*/false);
  processLock.unlock();
}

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
  for (int round = 0; round < 2; ++round) {
    if (ownWaiters >= kWaitersPerProcess) break;
    // This account's share: the records of every process of the account (counted only when
    // the machine's records in use could add up to it).
    uint32_t account = 0;
    for (int32_t s = 0; seg->waiterCount >= kWaitersPerAccount && s < kProcesses; ++s) {
      const ProcessRec& p = seg->processes[s];
      if (p.used && p.uid == myUid) account += p.waiters > kWaiters ? kWaiters : p.waiters;
    }
    if (account >= kWaitersPerAccount) {
      if (round == 0 && ReapDead()) continue;  // what ended processes left is taken back
      break;
    }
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
      ++ownWaiters;
      self.waiters = ownWaiters;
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
  WaiterRec& w = seg->waiters[waiter];
  if (ownWaiters > 0) --ownWaiters;
  if (w.slot == mySlot.load()) DropWaiter(w);
  seg->processes[mySlot.load()].waiters = ownWaiters;
}

void RemoveWaiterLater(int32_t waiter) {
  std::lock_guard<std::mutex> guard(deferred.mutex);
  deferredPending.store(true);
  deferred.waiters.push_back(waiter);
}

void ReleaseLater(int32_t index, uint32_t generation) {
  std::lock_guard<std::mutex> guard(deferred.mutex);
  deferredPending.store(true);
  deferred.releases.emplace_back(index, generation);
}

void AbandonThreadLater(DWORD tid) {
  std::lock_guard<std::mutex> guard(deferred.mutex);
  deferredPending.store(true);
  deferred.abandons.push_back(tid);
}

namespace {
void RunDeferred() {
  std::vector<int32_t> waiters;
  std::vector<std::pair<int32_t, uint32_t>> releases;
  std::vector<DWORD> abandons;
  if (!deferredPending.load()) return;
  {
    std::lock_guard<std::mutex> guard(deferred.mutex);
    deferredPending.store(false);
    waiters.swap(deferred.waiters);
    releases.swap(deferred.releases);
    abandons.swap(deferred.abandons);
  }
  for (const int32_t w : waiters) RemoveWaiter(w);
  for (const auto& [index, generation] : releases) Release(index, generation);
  for (const DWORD tid : abandons) AbandonThread(tid);
}
}  // namespace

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
