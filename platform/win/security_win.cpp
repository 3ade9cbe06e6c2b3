/*
 * Forwards SID, ACL and named-object security calls to Windows. The calls that build a SID or ACL,
 * or read or write an object's security, ask a fault point first; checks, lookups and releases do
 * not. A fired point gives FALSE, or the last error itself where the call returns an error code.
 */
#include "platform/win/windows_support.h"
#include "platform/security.h"
#include "platform/fault.h"
#include "platform/last_error.h"

namespace plat {

using win::W;

// `subAuthorityCount` says how many of the eight values are used. The resulting SID must be
// released with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
  if (fault::Fire("AllocateAndInitializeSid")) return FALSE;
  return ::AllocateAndInitializeSid(authority, subAuthorityCount, sub0, sub1, sub2, sub3, sub4,
                                    sub5, sub6, sub7, sid);
}

void* FreeSid(PSID sid) { return ::FreeSid(sid); }
BOOL IsValidSid(PSID sid) { return ::IsValidSid(sid); }
BOOL EqualSid(PSID sid1, PSID sid2) { return ::EqualSid(sid1, sid2); }
DWORD GetLengthSid(PSID sid) { return ::GetLengthSid(sid); }

BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision) {
  if (fault::Fire("InitializeAcl")) return FALSE;
  return ::InitializeAcl(acl, aclLength, aclRevision);
}

BOOL IsValidAcl(PACL acl) { return ::IsValidAcl(acl); }

// `startingAceIndex` sets the position: 0 inserts at the front, MAXDWORD appends. The ACL must
// already have room, since it does not grow.
BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingAceIndex, void* aceList,
            DWORD aceListLength) {
  if (fault::Fire("AddAce")) return FALSE;
  return ::AddAce(acl, aceRevision, startingAceIndex, aceList, aceListLength);
}

// `ace` receives a pointer into the ACL, not a copy, so it lasts no longer than the ACL.
BOOL GetAce(PACL acl, DWORD aceIndex, void** ace) { return ::GetAce(acl, aceIndex, ace); }

// The owner, group and ACL results point into the returned descriptor. Release that one block with
// LocalFree, after the last use of them.
DWORD GetNamedSecurityInfoW(const char16_t* objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  if (fault::Fire("GetNamedSecurityInfoW")) return GetLastError();
  return ::GetNamedSecurityInfoW(W(objectName), objectType, securityInfo, owner, group, dacl,
                                 sacl, securityDescriptor);
}

// `securityInfo` selects which of the four parts are written; the others are ignored.
DWORD SetNamedSecurityInfoW(char16_t* objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID owner, PSID group, PACL dacl,
                            PACL sacl) {
  if (fault::Fire("SetNamedSecurityInfoW")) return GetLastError();
  return ::SetNamedSecurityInfoW(W(objectName), objectType, securityInfo, owner, group, dacl,
                                 sacl);
}

HLOCAL LocalFree(HLOCAL memory) { return ::LocalFree(memory); }

}  // namespace plat
