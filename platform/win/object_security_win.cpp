/*
 * Prepares security descriptors and creates the named events, mutexes and semaphores that can
 * carry them. A descriptor must be initialised before its DACL is set, and is then passed in
 * through the SECURITY_ATTRIBUTES.
 */
#include "platform/win/windows_support.h"
#include "platform/object_security.h"

namespace plat {

using win::W;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  return ::InitializeSecurityDescriptor(descriptor, revision);
}

// The descriptor stores the pointer, not a copy, so `dacl` must outlive it. A present but null
// DACL grants everyone access.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  return ::SetSecurityDescriptorDacl(descriptor, daclPresent, dacl, daclDefaulted);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD desiredAccess) {
  return ::CreateEventExW(sa, W(name), flags, desiredAccess);
}

// If the name already exists, the existing mutex is opened and the last error is
// ERROR_ALREADY_EXISTS.
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD desiredAccess) {
  return ::CreateMutexExW(sa, W(name), flags, desiredAccess);
}

HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                          const char16_t* name, DWORD flags, DWORD desiredAccess) {
  return ::CreateSemaphoreExW(sa, initialCount, maximumCount, W(name), flags, desiredAccess);
}

}  // namespace plat
