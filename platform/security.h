#pragma once
// Security identifiers, access lists and the named security calls for files and directories,
// with the Win32 names, binary layouts (SID, ACL, ACE_HEADER, ACCESS_ALLOWED_ACE), results and
// last errors.
//
// Windows: thin forwards. POSIX (platform/posix/security_posix.cpp, acl_posix.cpp):
//  - SIDs and access lists have the Windows layout and are built and read by the same calls.
//  - A file's or directory's discretionary list is kept with the object, in its extended
//    attribute "user.kiv.dacl" (a marker and the list's bytes, or a marker for "no list").
//    An object without that attribute reads as the list its permission bits describe: its
//    owner (S-1-22-1-<uid>), its group (S-1-22-2-<gid>) and Users (S-1-5-32-545) for the
//    others, each allowed what its bits grant, none inheritable.
//  - SetNamedSecurityInfoW writes only the discretionary list, only for the object's owner or
//    root (ERROR_ACCESS_DENIED otherwise), and sets the permission bits from it: each class
//    (owner, group, others) gets read, write and execute when the list, evaluated in order,
//    grants it FILE_READ_DATA, FILE_WRITE_DATA and FILE_EXECUTE through an entry naming
//    Everyone, Users or Authenticated Users (and, for the owner and group classes, their own
//    SID). The owner always keeps read and write (and search on a directory), since on
//    Windows it may give them back to itself at any time. "No list" grants everything.
//  - New objects inherit as on Windows (see platform/file.h); a changed list is not pushed
//    down to objects that exist already.
#include "platform/types.h"

#if defined(_WIN32)
#include "platform/win/windows_support.h"
#else
typedef DWORD ACCESS_MASK;
typedef DWORD SECURITY_INFORMATION;
typedef void* PSID;
typedef void* PSECURITY_DESCRIPTOR;
typedef void* HLOCAL;

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID;

typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef struct _ACCESS_DENIED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

typedef enum _SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
} SE_OBJECT_TYPE;

#ifndef SID_REVISION
#define SID_REVISION 1
#endif
#ifndef SID_MAX_SUB_AUTHORITIES
#define SID_MAX_SUB_AUTHORITIES 15
#endif
#ifndef ACL_REVISION
#define ACL_REVISION 2
#endif
#ifndef ACL_REVISION_DS
#define ACL_REVISION_DS 4
#endif
#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif
#ifndef ACCESS_ALLOWED_ACE_TYPE
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#endif
#ifndef ACCESS_DENIED_ACE_TYPE
#define ACCESS_DENIED_ACE_TYPE 0x1
#endif
#ifndef SYSTEM_AUDIT_ACE_TYPE
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#endif
#ifndef ACCESS_ALLOWED_OBJECT_ACE_TYPE
#define ACCESS_ALLOWED_OBJECT_ACE_TYPE 0x5
#endif
#ifndef ACCESS_DENIED_OBJECT_ACE_TYPE
#define ACCESS_DENIED_OBJECT_ACE_TYPE 0x6
#endif
#ifndef OBJECT_INHERIT_ACE
#define OBJECT_INHERIT_ACE 0x1
#endif
#ifndef CONTAINER_INHERIT_ACE
#define CONTAINER_INHERIT_ACE 0x2
#endif
#ifndef NO_PROPAGATE_INHERIT_ACE
#define NO_PROPAGATE_INHERIT_ACE 0x4
#endif
#ifndef INHERIT_ONLY_ACE
#define INHERIT_ONLY_ACE 0x8
#endif
#ifndef INHERITED_ACE
#define INHERITED_ACE 0x10
#endif
#ifndef OWNER_SECURITY_INFORMATION
#define OWNER_SECURITY_INFORMATION 0x1u
#endif
#ifndef GROUP_SECURITY_INFORMATION
#define GROUP_SECURITY_INFORMATION 0x2u
#endif
#ifndef DACL_SECURITY_INFORMATION
#define DACL_SECURITY_INFORMATION 0x4u
#endif
#ifndef SECURITY_WORLD_SID_AUTHORITY
#define SECURITY_WORLD_SID_AUTHORITY {0, 0, 0, 0, 0, 1}
#endif
#ifndef SECURITY_NT_AUTHORITY
#define SECURITY_NT_AUTHORITY {0, 0, 0, 0, 0, 5}
#endif
#ifndef SECURITY_WORLD_RID
#define SECURITY_WORLD_RID 0x0u
#endif
#ifndef SECURITY_AUTHENTICATED_USER_RID
#define SECURITY_AUTHENTICATED_USER_RID 0xBu
#endif
#ifndef SECURITY_BUILTIN_DOMAIN_RID
#define SECURITY_BUILTIN_DOMAIN_RID 0x20u
#endif
#ifndef DOMAIN_ALIAS_RID_ADMINS
#define DOMAIN_ALIAS_RID_ADMINS 0x220u
#endif
#ifndef DOMAIN_ALIAS_RID_USERS
#define DOMAIN_ALIAS_RID_USERS 0x221u
#endif
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000u
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#endif
#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001u
#endif
#ifndef FILE_WRITE_DATA
#define FILE_WRITE_DATA 0x0002u
#endif
#ifndef FILE_APPEND_DATA
#define FILE_APPEND_DATA 0x0004u
#endif
#ifndef FILE_READ_EA
#define FILE_READ_EA 0x0008u
#endif
#ifndef FILE_WRITE_EA
#define FILE_WRITE_EA 0x0010u
#endif
#ifndef FILE_EXECUTE
#define FILE_EXECUTE 0x0020u
#endif
#ifndef FILE_DELETE_CHILD
#define FILE_DELETE_CHILD 0x0040u
#endif
#ifndef FILE_READ_ATTRIBUTES
#define FILE_READ_ATTRIBUTES 0x0080u
#endif
#ifndef FILE_WRITE_ATTRIBUTES
#define FILE_WRITE_ATTRIBUTES 0x0100u
#endif
#ifndef FILE_ALL_ACCESS
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)
#endif
#ifndef FILE_GENERIC_READ
#define FILE_GENERIC_READ \
  (READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#endif
#ifndef FILE_GENERIC_WRITE
#define FILE_GENERIC_WRITE                                                             \
  (READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | \
   SYNCHRONIZE)
#endif
#ifndef FILE_GENERIC_EXECUTE
#define FILE_GENERIC_EXECUTE (READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)
#endif
#endif  // !_WIN32

namespace plat {

// SIDs. AllocateAndInitializeSid takes at most 8 sub-authorities (more: failure); the SID is
// freed with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
void* FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
DWORD GetLengthSid(PSID sid);

// Access lists in the caller's memory.
BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision);
BOOL IsValidAcl(PACL acl);
// Inserts the entries of aceList (aceListLength bytes) before entry startingAceIndex
// (MAXDWORD: at the end); ERROR_INSUFFICIENT_BUFFER when they do not fit.
BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingAceIndex, void* aceList,
            DWORD aceListLength);
BOOL GetAce(PACL acl, DWORD aceIndex, void** ace);

// The named security calls for SE_FILE_OBJECT. Results are Win32 error codes (0: done).
// *securityDescriptor is freed with LocalFree; the SIDs and the list point into it, and a
// null *dacl on success means that the object has no list (all access allowed).
DWORD GetNamedSecurityInfoW(const char16_t* objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);
// A null dacl with DACL_SECURITY_INFORMATION removes the list (all access allowed).
DWORD SetNamedSecurityInfoW(char16_t* objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID owner, PSID group, PACL dacl,
                            PACL sacl);
HLOCAL LocalFree(HLOCAL memory);

}  // namespace plat
