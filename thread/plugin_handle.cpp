#include "thread/plugin_handle.h"

#include "platform/last_error.h"
#include "platform/object_security.h"

namespace kiv {

void CPluginHandle::Clear() {
  handle.Release();
  name.clear();
}

bool CPluginHandle::Close() {
  const bool result = handle.Close();
  Clear();
  return result;
}

bool CPluginHandle::Wait(DWORD timeoutMs) {
  return IsHeld() && plat::WaitForSingleObject(Handle(), timeoutMs) == WAIT_OBJECT_0;
}

void CPluginEvent::Create(const char16_t* eventName, bool manualReset, bool initialState) {
  Close();
  if (eventName != nullptr) name = eventName;
  handle.Reset(plat::CreateEventW(nullptr, manualReset, initialState,
                                  name.empty() ? nullptr : name.c_str()));
  if (!IsHeld()) Close();
}

void CPluginEvent::Create(LPSECURITY_ATTRIBUTES sa, const char16_t* eventName, bool manualReset,
                          bool initialState, DWORD desiredAccess) {
  Close();
  if (eventName != nullptr) name = eventName;
  const DWORD flags = (manualReset ? CREATE_EVENT_MANUAL_RESET : 0u) |
                      (initialState ? CREATE_EVENT_INITIAL_SET : 0u);
  handle.Reset(
      plat::CreateEventExW(sa, name.empty() ? nullptr : name.c_str(), flags, desiredAccess));
  if (!IsHeld()) Close();
}

void CPluginEvent::Set() {
  if (IsHeld()) plat::SetEvent(Handle());
}

void CPluginEvent::Reset() {
  if (IsHeld()) plat::ResetEvent(Handle());
}

void CPluginMutex::Clear() {
  CPluginHandle::Clear();
  recursionCount = 0;
}

void CPluginMutex::Create(LPSECURITY_ATTRIBUTES securityAttributes, const char16_t* mutexName) {
  Close();
  if (mutexName != nullptr) name = mutexName;
  handle.Reset(plat::CreateMutexW(securityAttributes, /*initialOwner=*/FALSE,
                                  name.empty() ? nullptr : name.c_str()));
  if (!IsHeld()) Close();
}

void CPluginMutex::Create(LPSECURITY_ATTRIBUTES securityAttributes, const char16_t* mutexName,
                          DWORD desiredAccess) {
  Close();
  if (mutexName != nullptr) name = mutexName;
  handle.Reset(plat::CreateMutexExW(securityAttributes, name.empty() ? nullptr : name.c_str(),
                                    /*flags=*/0, desiredAccess));
  if (!IsHeld()) Close();
}

bool CPluginMutex::Wait(DWORD timeoutMs) {
  if (!IsHeld()) return false;
  const DWORD r = plat::WaitForSingleObject(Handle(), timeoutMs);
  if (r == WAIT_OBJECT_0) {
    ++recursionCount;
    return true;
  }
  if (r == WAIT_ABANDONED_0) {
    recursionCount = 1;
    return true;
  }
  return false;
}

bool CPluginMutex::Release() {
  if (!IsHeld()) return false;
  if (plat::ReleaseMutex(Handle())) {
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
  if (mutex == nullptr || !mutex->IsHeld()) {
    plat::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return Counted(plat::WaitForSingleObject(mutex->Handle(), timeoutMs));
}

DWORD CPluginMutexLock::LockResultOr(HANDLE other, DWORD timeoutMs) {
  if (mutex == nullptr || !mutex->IsHeld()) {
    plat::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const HANDLE handles[2] = {mutex->Handle(), other};
  return Counted(plat::WaitForMultipleObjects(2, handles, /*waitAll=*/FALSE, timeoutMs));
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
  for (int32_t i = 0; i < n && mutex != nullptr; ++i) {
    if (!mutex->IsHeld()) continue;
    if (plat::ReleaseMutex(mutex->Handle())) {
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
