#pragma once
// Named kernel objects with an access list of their own, and opened with only the rights a
// user of them needs: InitializeSecurityDescriptor, SetSecurityDescriptorDacl and the
// CreateEventExW / CreateMutexExW / CreateSemaphoreExW calls, with the Win32 contracts.
//
// Windows: thin forwards. An object created with a descriptor gets its list; creating a name
// that exists opens the object asking for `desiredAccess` only, so an account that the list
// grants just those rights can open it (the plain Create* calls ask for every right).
// POSIX: who may use the named objects is decided by the segment's machine group
// (platform/posix/root.h); a descriptor is accepted and not enforced, and the Ex calls are the
// plain ones with the flags turned into their arguments.
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/types.h"

#if !defined(_WIN32)
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
} SECURITY_DESCRIPTOR;

#define SECURITY_DESCRIPTOR_REVISION 1u
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u
#endif

namespace plat {

// ERROR_UNKNOWN_REVISION for a revision other than SECURITY_DESCRIPTOR_REVISION.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// The list is referred to, not copied: it must outlive every use of the descriptor.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted);

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD desiredAccess);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES sa, const char16_t* name, DWORD flags,
                      DWORD desiredAccess);
HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                          const char16_t* name, DWORD flags, DWORD desiredAccess);

}  // namespace plat
