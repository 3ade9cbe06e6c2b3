/*
 * Forwards the set-up of security descriptors and the creation of events, mutexes and semaphores
 * with explicit access rights to the system. The creation calls pass a fault point first.
 */
#include "platform/win/windows_support.h"
#include "platform/object_security.h"

#include "platform/fault.h"

namespace plat {

using win::W;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  return ::InitializeSecurityDescriptor(descriptor, revision);
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  // The descriptor refers to the ACL without copying it, so dacl must live as long as the
  // descriptor is used. A null dacl with daclPresent TRUE allows everyone access.
  return ::SetSecurityDescriptorDacl(descriptor, daclPresent, dacl, daclDefaulted);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD desiredAccess) {
  // The fault points of the plain calls, which the POSIX Ex calls go through.
  if (fault::Fire("CreateEventW")) return nullptr;
  // W only recasts the pointer, so a null name stays null and makes an unnamed event.
  return ::CreateEventExW(sa, W(name), flags, desiredAccess);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD desiredAccess) {
  if (fault::Fire("CreateMutexW")) return nullptr;
  return ::CreateMutexExW(sa, W(name), flags, desiredAccess);
}

HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                          const char16_t* name, DWORD flags, DWORD desiredAccess) {
  if (fault::Fire("CreateSemaphoreW")) return nullptr;
  return ::CreateSemaphoreExW(sa, initialCount, maximumCount, W(name), flags, desiredAccess);
}

}  // namespace plat
