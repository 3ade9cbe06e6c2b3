/*
 * Wraps kernel handles so that creating, waiting and closing keep the handle, the name and the
 * acquisition counts in step. Create first empties the wrapper through Close, then stores the name
 * and asks the system for the object. A mutex lock works directly on the handle and recursion
 * count of the mutex it points to, and keeps its own count beside them, so that its destructor can
 * give back what it took.
 */
#include "thread/plugin_handle.h"

#include "platform/last_error.h"
#include "platform/object_security.h"

namespace kiv {

void CPluginHandle::Clear() {
  handle = nullptr;
  name.clear();
}

CPluginHandle::~CPluginHandle() {
  if (handle != nullptr) plat::CloseHandle(handle);
  // The qualified call names the base version on purpose: the derived part is already gone when
  // this destructor runs.
  CPluginHandle::Clear();
}

bool CPluginHandle::Close() {
  bool result = true;
  if (handle != nullptr) {
    result = plat::CloseHandle(handle) != FALSE;
    handle = nullptr;
  }
  // Virtual, so closing a mutex also zeroes its recursion count.
  Clear();
  return result;
}

bool CPluginHandle::Wait(DWORD timeoutMs) {
  return handle != nullptr && plat::WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0;
}

void CPluginEvent::Create(const char16_t* eventName, bool manualReset, bool initialState) {
  Close();
  if (eventName != nullptr) name = eventName;
  handle = plat::CreateEventW(nullptr, manualReset, initialState,
                              name.empty() ? nullptr : name.c_str());
  // With no handle held, this closes nothing and only empties the name stored above.
  if (handle == nullptr) Close();
}

void CPluginEvent::Create(LPSECURITY_ATTRIBUTES sa, const char16_t* eventName, bool manualReset,
                          bool initialState, DWORD desiredAccess) {
  Close();
  if (eventName != nullptr) name = eventName;
  const DWORD flags = (manualReset ? CREATE_EVENT_MANUAL_RESET : 0u) |
                      (initialState ? CREATE_EVENT_INITIAL_SET : 0u);
  handle = plat::CreateEventExW(sa, name.empty() ? nullptr : name.c_str(), flags, desiredAccess);
  if (handle == nullptr) Close();
}

void CPluginEvent::Set() {
  if (handle != nullptr) plat::SetEvent(handle);
}

void CPluginEvent::Reset() {
  if (handle != nullptr) plat::ResetEvent(handle);
}

void CPluginMutex::Clear() {
  CPluginHandle::Clear();
  recursionCount = 0;
}

CPluginMutex::~CPluginMutex() {
  if (handle != nullptr) plat::CloseHandle(handle);
  handle = nullptr;
  CPluginMutex::Clear();
}

void CPluginMutex::Create(LPSECURITY_ATTRIBUTES securityAttributes, const char16_t* mutexName) {
  Close();
  if (mutexName != nullptr) name = mutexName;
  handle = plat::CreateMutexW(securityAttributes, FALSE, name.empty() ? nullptr : name.c_str());
  if (handle == nullptr) Close();
}

void CPluginMutex::Create(LPSECURITY_ATTRIBUTES securityAttributes, const char16_t* mutexName,
                          DWORD desiredAccess) {
  Close();
  if (mutexName != nullptr) name = mutexName;
  handle = plat::CreateMutexExW(securityAttributes, name.empty() ? nullptr : name.c_str(), 0,
                                desiredAccess);
  if (handle == nullptr) Close();
}

bool CPluginMutex::Wait(DWORD timeoutMs) {
  if (handle == nullptr) return false;
  const DWORD r = plat::WaitForSingleObject(handle, timeoutMs);
  if (r == WAIT_OBJECT_0) {
    ++recursionCount;
    return true;
  }
  // The previous owner ended without releasing, yet the wait still grants ownership. A count of 2
  // left by that thread becomes 1, not 3.
  if (r == WAIT_ABANDONED_0) {
    recursionCount = 1;
    return true;
  }
  return false;
}

bool CPluginMutex::Release() {
  if (handle == nullptr) return false;
  if (plat::ReleaseMutex(handle)) {
    if (recursionCount > 0) --recursionCount;
    return true;
  }
  recursionCount = 0;
  return false;
}

CPluginMutexLock::CPluginMutexLock(CPluginMutex* m, DWORD timeoutMs) : mutex(m) {
  count = (mutex != nullptr && mutex->Wait(timeoutMs)) ? 1 : 0;
}

bool CPluginMutexLock::Lock(DWORD timeoutMs) {
  if (mutex == nullptr || !mutex->Wait(timeoutMs)) return false;
  ++count;
  return true;
}

DWORD CPluginMutexLock::LockResult(DWORD timeoutMs) {
  if (mutex == nullptr || mutex->handle == nullptr) {
    // No system call was made that could set the last error, so it is set here for the caller.
    plat::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return Counted(plat::WaitForSingleObject(mutex->handle, timeoutMs));
}

DWORD CPluginMutexLock::LockResultOr(HANDLE other, DWORD timeoutMs) {
  if (mutex == nullptr || mutex->handle == nullptr) {
    plat::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // The mutex comes first because the lowest signalled index is reported. A result for `other`,
  // such as WAIT_OBJECT_0 + 1, matches neither case in Counted and passes through uncounted.
  const HANDLE handles[2] = {mutex->handle, other};
  return Counted(plat::WaitForMultipleObjects(2, handles, FALSE, timeoutMs));
}

DWORD CPluginMutexLock::Counted(DWORD r) {
  if (r == WAIT_OBJECT_0) {
    ++mutex->recursionCount;
  } else if (r == WAIT_ABANDONED_0) {
    mutex->recursionCount = 1;
  } else {
    return r;
  }
  ++count;
  return r;
}

bool CPluginMutexLock::Release(int32_t n) {
  bool result = false;
  // n is a copy, so lowering count does not shorten the loop: with count 2, the destructor's
  // Release(2) runs twice and ends at 0. Zero or a negative n releases nothing and returns false.
  for (int32_t i = 0; i < n && mutex != nullptr; ++i) {
    if (mutex->handle == nullptr) continue;
    if (plat::ReleaseMutex(mutex->handle)) {
      if (mutex->recursionCount > 0) --mutex->recursionCount;
      --count;
      result = true;
    } else {
      mutex->recursionCount = 0;
    }
  }
  return result;
}

}  // namespace kiv
