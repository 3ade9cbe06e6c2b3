/*
 * Implements Windows security descriptor setup and the extended event, mutex and semaphore
 * creation calls. A descriptor has to be initialised before a DACL can be set, because the setter
 * checks the revision that initialisation stores. The extended creation calls turn flag bits into
 * the separate arguments of the simpler calls and ignore the requested access.
 */
#include "platform/object_security.h"

#include "platform/last_error.h"

namespace plat {

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{};
  // Has to follow the reset above, which overwrites the whole structure, this field included.
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL /*daclDefaulted*/) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  // Stores the pointer without copying the list; a dacl passed with daclPresent false is dropped.
  sd->Dacl = daclPresent ? dacl : nullptr;
  return TRUE;
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD /*desiredAccess*/) {
  return CreateEventW(sa, (flags & CREATE_EVENT_MANUAL_RESET) != 0,
                      (flags & CREATE_EVENT_INITIAL_SET) != 0, name);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD /*desiredAccess*/) {
  return CreateMutexW(sa, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, name);
}

HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                          const char16_t* name, DWORD /*flags*/, DWORD /*desiredAccess*/) {
  return CreateSemaphoreW(sa, initialCount, maximumCount, name);
}

}  // namespace plat
