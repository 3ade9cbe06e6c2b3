#pragma once
// POSIX back end, internal: the machine-wide named events, mutexes and semaphores.
//
// Every named object of the machine lives in one shared segment, the file kernel/objects
// below the machine root, mapped by every process that uses one. The segment holds plain
// words only: no pointer, and no lock whose state the kernel or the C library would follow.
// One futex word guards it (the segment lock): 0 when free, else the holder's slot and its
// count of acquisitions. Each process claims a slot by write-locking one byte of the segment
// file (a lock of its open file, beyond the file's end, held for the process's life; other
// descriptors of the file that the process opens and closes leave it, and a forked child opens
// the file anew); the kernel drops the lock when the process has ended, so liveness comes
// from the kernel, never from the segment. A holder that is gone is replaced at once (and the
// segment repaired); a word that stays the same for kLockStallMs fails the call with
// ERROR_TIMEOUT when its holder is inside its lock (a second byte lock of the slot, held from
// just before the word is written until just after it is cleared, says so), and is taken over
// when it is not (another process wrote the word). A blocked wait that covers a named object owns a waiter record in the
// segment: the objects it waits on, a result word set by compare-and-swap by whoever
// satisfies it, and a wake word it sleeps on (a shared futex).
//
// A signal hands the object to a waiter in steps recorded in the segment (choose, set the
// result word, record the acquisition, wake). When a signaller dies on the way, the next
// process to take the segment lock repairs: it completes or undoes that hand-off, so every
// waiter record is either still waiting or woken with an acquisition the object records.
// Named waits look again now and then (kRepairPollMs), so a repair happens even when no other
// process calls in.
//
// The header names the boot that made the segment's state (the kernel's boot_id): a segment
// of another boot (written back after a power cut) is emptied before use. Each process puts
// its own slot record and the header right at every lock, so what another process rewrote
// there lasts only until then.
//
// The segment and its directory are of the machine group (root.h): accounts outside it get
// ERROR_ACCESS_DENIED; a segment of a wrong owner, group, mode, size or layout is refused
// before it is mapped. Its blocks are allocated before it is put in place (ERROR_DISK_FULL
// when they cannot be), so that no page of it faults on a full disk. A page that faults all
// the same (another process truncated the file) is replaced with private zeroes: the process
// goes on, and its named calls fail from then on (ERROR_INVALID_HANDLE).
//
// Everything read from the segment is checked before use; a bad index or count fails the
// call (ERROR_INVALID_HANDLE) or is repaired, never followed, and every loop over it is
// bounded.
//
// Every call below except Lock() needs the segment lock held.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace plat::posix::named {

enum Type : uint32_t { kFree = 0, kEvent = 1, kMutex = 2, kSemaphore = 3 };

// Attaches on first use and takes the segment lock; false with the last error set when the
// segment cannot be used, or with ERROR_TIMEOUT when another process has held the lock for
// kLockStallMs (the call waits no longer).
// With deadlineNs >= 0 (CLOCK_MONOTONIC, in ns), it waits no later than that either (one try
// when it has passed), and fails with ERROR_TIMEOUT then.
bool Lock(int64_t deadlineNs = -1);
void Unlock();

// Creates the object, or opens the existing one of that name (existed := true). Returns the
// object's index and its generation, or -1 with the last error set. "Local\X" is "X";
// "Global\X" is another object; a backslash after the prefix is ERROR_PATH_NOT_FOUND.
int32_t CreateOrOpen(Type type, const char16_t* name, size_t length, bool manual,
                     bool initialState, LONG count, LONG maximum, bool initialOwner,
                     DWORD tid, bool* existed, uint32_t* generation);
// Gives back this process's reference taken by CreateOrOpen.
void Release(int32_t index, uint32_t generation);
// Whether index names a live object of that generation (and, unless kFree, of that type).
bool Valid(int32_t index, uint32_t generation, Type type);

// Wait support: whether the calling thread `tid` of this process could acquire it now, and
// acquiring it (WAIT_OBJECT_0, or WAIT_ABANDONED_0 for an abandoned mutex).
bool IsSignalled(int32_t index, DWORD tid);
DWORD Acquire(int32_t index, DWORD tid);
// A named mutex owned by a thread of another process: checks that process, and when it has
// died abandons what it owned. True when the mutex is owned by another live process.
bool OwnedElsewhere(int32_t index);

bool SetEvent(int32_t index);
bool ResetEvent(int32_t index);
bool PulseEvent(int32_t index);
// False with the last error set (ERROR_NOT_OWNER, ERROR_TOO_MANY_POSTS).
bool ReleaseMutex(int32_t index, DWORD tid);
bool ReleaseSemaphore(int32_t index, LONG count, LONG* previous);

// Waiter records. objects[i] is the object index of wait position i, or -1 for a position
// that is not a named object. Returns the record's index or -1 (last error set).
int32_t AddWaiter(DWORD tid, const int32_t* objects, DWORD count);
void RemoveWaiter(int32_t waiter);
// Without the lock, when it could not be taken: the work is done at this process's next
// lock. A waiter record whose result word is set already is one no signaller chooses.
void RemoveWaiterLater(int32_t waiter);
void ReleaseLater(int32_t index, uint32_t generation);
void AbandonThreadLater(DWORD tid);
std::atomic<uint32_t>* ResultWord(int32_t waiter);
std::atomic<uint32_t>* WakeWord(int32_t waiter);

// The ending thread `tid` of this process gives up the named mutexes it owns (abandoned).
void AbandonThread(DWORD tid);
// Whether this process has attached the segment (no lock needed).
bool Attached();

// For tests: the byte range of the object and waiter records within the segment file, and
// where the header keeps the 16 bytes of the boot id.
void TablesRange(size_t* begin, size_t* end);
constexpr size_t kBootIdOffset = 16;

// Capacities: process slots, named objects and waiter records (blocked named waits) of the
// machine; one process, and all processes of one account together, hold at most a quarter
// of the waiter records.
constexpr int kProcessRecords = 1024;
constexpr int kObjectRecords = 1024;
constexpr int kWaiterRecords = 4096;

// A blocked named wait looks again on its own after kRepairPollMs, then after twice as long
// each time, up to kRepairPollMaxMs.
constexpr int64_t kRepairPollMs = 250;
constexpr int64_t kRepairPollMaxMs = 2000;

// How long one acquisition of the segment lock may last before the others act on it.
constexpr int64_t kLockStallMs = 2000;

// Exit code of a process ended at a kill point (a fault armed on "NamedHandoffChosen",
// "NamedHandoffResult", "NamedHandoffRecorded" or "NamedPulseSatisfied").
constexpr int kKilledAtPoint = 86;

// For tests: the waiter records that name the object called `name`.
uint32_t WaitersOn(const char16_t* name, size_t length);

// Value of a result word while its wait is unsatisfied.
constexpr uint32_t kPending = 0xFFFFFFFEu;

// Bumps a wake word and wakes every thread sleeping on it (shared or process-private futex).
void WakeAll(std::atomic<uint32_t>* word, bool shared);
// Wakes every thread sleeping on a word, leaving its value as it is.
void WakeOnly(std::atomic<uint32_t>* word, bool shared);
// Sleeps while *word == seen, at most timeoutNs (< 0: no limit).
void SleepOn(std::atomic<uint32_t>* word, uint32_t seen, bool shared, int64_t timeoutNs);

}  // namespace plat::posix::named
