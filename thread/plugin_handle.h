#pragma once
// Owning wrappers of kernel objects: CPluginHandle (the base), CPluginEvent, CPluginMutex (a
// mutex that counts the program's own acquisitions) and CPluginMutexLock (a holder that gives
// back exactly the acquisitions it made).
//
// A wrapper is empty (no handle) or holding. Create always passes through empty first; the
// handle lives in a plat::UniqueHandle, which closes it exactly once (at Close, at the next
// Create, or when the wrapper goes). The wrappers take no locks: their users create and close
// them while no other thread uses them. They report success as a bool and never throw.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace kiv {

class CPluginHandle {
 public:
  CPluginHandle() = default;
  CPluginHandle(const CPluginHandle&) = delete;
  CPluginHandle& operator=(const CPluginHandle&) = delete;

  // Forgets the handle without closing it and empties the name.
  virtual void Clear();
  // Closes a held handle.
  virtual ~CPluginHandle() = default;
  // Closes and forgets a held handle, then Clear(); false only when CloseHandle failed.
  virtual bool Close();
  // True exactly when a handle is held and the wait returned WAIT_OBJECT_0.
  virtual bool Wait(DWORD timeoutMs);

  HANDLE Handle() const { return handle.Get(); }
  bool IsHeld() const { return handle.Valid(); }
  const std::u16string& Name() const { return name; }

 protected:
  plat::UniqueHandle handle;
  std::u16string name;  // used at the next creation; empty: unnamed
};

class CPluginEvent : public CPluginHandle {
 public:
  // Success leaves a handle held; failure leaves the wrapper empty. A null or empty name
  // makes an unnamed event.
  void Create(const char16_t* eventName, bool manualReset, bool initialState);
  // A named event with the access list of `sa`; an existing one is opened asking for
  // `desiredAccess` only.
  void Create(LPSECURITY_ATTRIBUTES sa, const char16_t* eventName, bool manualReset,
              bool initialState, DWORD desiredAccess);
  void Set();
  void Reset();
};

class CPluginMutex : public CPluginHandle {
 public:
  void Clear() override;
  // Creates the mutex, not initially owned, or opens the existing one of that name.
  void Create(LPSECURITY_ATTRIBUTES securityAttributes, const char16_t* mutexName);
  // The same, opening an existing mutex asking for `desiredAccess` only.
  void Create(LPSECURITY_ATTRIBUTES securityAttributes, const char16_t* mutexName,
              DWORD desiredAccess);
  // Counting wait: +1 on WAIT_OBJECT_0; := 1 on WAIT_ABANDONED (the earlier count is void).
  bool Wait(DWORD timeoutMs) override;
  // ReleaseMutex: -1 on success (not below 0); := 0 when the system refuses.
  bool Release();
  int32_t RecursionCount() const { return recursionCount.load(); }

 private:
  friend class CPluginMutexLock;
  // Holders on several threads of the program may count at once.
  std::atomic<int32_t> recursionCount{0};
};

// Must release on the thread that locked: the kernel mutex belongs to that thread.
class CPluginMutexLock {
 public:
  // Holds nothing yet.
  explicit CPluginMutexLock(CPluginMutex* target) : mutex(target) {}
  // Waits once; count := 1 when the wait succeeded, else 0.
  CPluginMutexLock(CPluginMutex* target, DWORD timeoutMs);
  ~CPluginMutexLock() { Release(count); }
  CPluginMutexLock(const CPluginMutexLock&) = delete;
  CPluginMutexLock& operator=(const CPluginMutexLock&) = delete;

  // The mutex's Wait; on success count + 1.
  bool Lock(DWORD timeoutMs);
  // Lock, telling how the wait ended: WAIT_OBJECT_0 or WAIT_ABANDONED_0 (taken, count + 1),
  // WAIT_TIMEOUT, or WAIT_FAILED (no mutex, or the wait failed; the last error says why).
  DWORD LockResult(DWORD timeoutMs);
  // One wait on the mutex and `other` together (both may be named or private): WAIT_OBJECT_0
  // or WAIT_ABANDONED_0 (the mutex taken, count + 1; it wins when both are signalled),
  // kOtherSignalled (`other` signalled, nothing taken), WAIT_TIMEOUT, or WAIT_FAILED (no
  // mutex, or the wait failed; the last error says why).
  DWORD LockResultOr(HANDLE other, DWORD timeoutMs);
  static constexpr DWORD kOtherSignalled = WAIT_OBJECT_0 + 1;
  // Gives back up to n acquisitions; true when at least one release succeeded.
  bool Release(int32_t n);
  int32_t Count() const { return count; }

 private:
  // Counts the acquisition a wait result stands for (WAIT_OBJECT_0, WAIT_ABANDONED_0).
  DWORD Counted(DWORD waitResult);

  CPluginMutex* mutex;
  int32_t count = 0;
};

}  // namespace kiv
