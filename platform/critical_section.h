#pragma once
// A recursive lock with the contract of a Windows critical section (InitializeCriticalSection,
// EnterCriticalSection, TryEnterCriticalSection, LeaveCriticalSection, DeleteCriticalSection):
//  - the thread that holds it may enter again; it is free once every Enter has been matched by
//    a Leave on the same thread;
//  - Leave by a thread that does not hold it is a programming error (asserted in debug builds);
//  - it is private to the process and costs no kernel object while uncontended.
// Windows: a CRITICAL_SECTION. POSIX: a recursive pthread mutex.
#include "platform/types.h"

#include <atomic>
#include <cstddef>

namespace plat {

class CriticalSection {
 public:
  // Throws std::bad_alloc when the lock cannot be made (for members of objects that have no
  // way to report an error).
  CriticalSection();
  // Never throws: *result is S_OK, or the HRESULT of the error that kept the lock from being
  // made, in which case the object may only be destroyed.
  explicit CriticalSection(HRESULT* result);
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  bool TryEnter();
  void Leave();

  // For assertions of lock rules: whether the calling thread holds the lock.
  bool IsHeldByCurrentThread() const;

 private:
  // Makes the native lock; false with the last error set (fault point
  // "InitializeCriticalSectionAndSpinCount" on both back ends).
  bool Make();
  void NoteEntered();
  void NoteLeaving();

  alignas(16) unsigned char storage_[64];
  std::atomic<DWORD> owner_{0};  // thread id of the holder, 0 when free
  unsigned depth_ = 0;           // recursion depth; touched only by the holder
  bool made_ = false;
};

// Scope-bound holder: enters on construction, leaves on every way out of the scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
  ~CriticalSectionLock() { lock_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& lock_;
};

}  // namespace plat
