// POSIX back end: SIDs and access lists in the Windows layout.
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/security.h"

namespace plat {
namespace {

// Entries start right after the ACL header, so each walk over a list begins at this offset.
constexpr DWORD kAclHeader = sizeof(ACL);

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The bytes used by the entries of a valid list, or 0 when the list is damaged.
DWORD UsedBytes(const ACL* acl) {
  // The header counts towards the result, so an intact empty list yields 8 and 0 can only mean
  // damage; with one 20-byte entry the result is 28.
  DWORD offset = kAclHeader;
  const auto* bytes = reinterpret_cast<const BYTE*>(acl);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (offset + sizeof(ACE_HEADER) > acl->AclSize) return 0;
    ACE_HEADER header;
    std::memcpy(&header, bytes + offset, sizeof header);
    // An entry size of 0 would leave the walk standing still, and one past AclSize would send the
    // next read outside the list.
    if (header.AceSize < sizeof(ACE_HEADER) || header.AceSize % 4 != 0 ||
        offset + header.AceSize > acl->AclSize)
      return 0;
    offset += header.AceSize;
  }
  return offset;
}

}  // namespace

// Builds the SID in one heap block that the caller gives back with FreeSid. The fixed part takes 8
// bytes and each sub-authority 4, so a count of 2 makes 16 bytes; sub-authority arguments beyond
// the count are ignored.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
  if (fault::Fire("AllocateAndInitializeSid")) return FALSE;
  if (sid == nullptr || authority == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *sid = nullptr;
  if (subAuthorityCount > 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  const size_t size = 8 + 4u * subAuthorityCount;
  auto* s = static_cast<SID*>(std::calloc(1, size));
  if (s == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = subAuthorityCount;
  s->IdentifierAuthority = *authority;
  std::memcpy(reinterpret_cast<BYTE*>(s) + 8, subs, 4u * subAuthorityCount);
  *sid = s;
  return TRUE;
}

void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// Looks only at the revision and the count, and leaves the last error alone; EqualSid sets
// ERROR_INVALID_SID itself.
BOOL IsValidSid(PSID sid) {
  if (sid == nullptr) return FALSE;
  const auto* s = static_cast<const SID*>(sid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
  return sid == nullptr ? 0 : 8 + 4u * static_cast<const SID*>(sid)->SubAuthorityCount;
}

// FALSE has two meanings, told apart by the last error: ERROR_SUCCESS for two valid but different
// SIDs, ERROR_INVALID_SID when one cannot be compared.
BOOL EqualSid(PSID sid1, PSID sid2) {
  if (!IsValidSid(sid1) || !IsValidSid(sid2)) return Fail(ERROR_INVALID_SID);
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetLengthSid(sid1);
  return length == GetLengthSid(sid2) && std::memcmp(sid1, sid2, length) == 0;
}

BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision) {
  if (fault::Fire("InitializeAcl")) return FALSE;
  if (acl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (aclLength < kAclHeader) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // AclSize is a 16-bit field and sizes are multiples of 4, so 65532 is the largest length
  // accepted.
  if (aclLength > 0xFFFF || aclLength % 4 != 0 || aclRevision < ACL_REVISION ||
      aclRevision > ACL_REVISION_DS)
    return Fail(ERROR_INVALID_PARAMETER);
  acl->AclRevision = static_cast<BYTE>(aclRevision);
  acl->Sbz1 = 0;
  acl->AclSize = static_cast<WORD>(aclLength);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL IsValidAcl(PACL acl) {
  if (acl == nullptr || acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS ||
      acl->AclSize < kAclHeader || acl->AclSize % 4 != 0)
    return Fail(ERROR_INVALID_ACL);
  return UsedBytes(acl) != 0 ? TRUE : Fail(ERROR_INVALID_ACL);
}

// Inserts a run of whole entries before entry startingAceIndex; an index at or past AceCount
// appends. Every check comes before the first write, so a refused call leaves the list as it was.
BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingAceIndex, void* aceList,
            DWORD aceListLength) {
  if (fault::Fire("AddAce")) return FALSE;
  if (!IsValidAcl(acl) || aceList == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Count the entries of the list to insert; it must consist of whole entries.
  DWORD count = 0;
  const auto* list = static_cast<const BYTE*>(aceList);
  for (DWORD offset = 0; offset < aceListLength; ++count) {
    ACE_HEADER header;
    if (offset + sizeof header > aceListLength) return Fail(ERROR_INVALID_PARAMETER);
    // The header is copied out because the caller's bytes need not be aligned for an ACE_HEADER.
    std::memcpy(&header, list + offset, sizeof header);
    if (header.AceSize < sizeof header || header.AceSize % 4 != 0 ||
        offset + header.AceSize > aceListLength)
      return Fail(ERROR_INVALID_PARAMETER);
    offset += header.AceSize;
  }
  const DWORD used = UsedBytes(acl);
  if (used + aceListLength > acl->AclSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (acl->AceCount + count > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER);
  auto* bytes = reinterpret_cast<BYTE*>(acl);
  DWORD insertAt = kAclHeader;
  for (DWORD i = 0; i < acl->AceCount && i < startingAceIndex; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, bytes + insertAt, sizeof header);
    insertAt += header.AceSize;
  }
  // Opens the gap before filling it; the ranges may overlap, hence memmove. With 28 bytes used and
  // 20 inserted at index 0, the 20 bytes at offset 8 move to 28 and the new entry lands at 8.
  std::memmove(bytes + insertAt + aceListLength, bytes + insertAt, used - insertAt);
  std::memcpy(bytes + insertAt, list, aceListLength);
  acl->AceCount = static_cast<WORD>(acl->AceCount + count);
  // The list's revision is only ever raised here, and a value above ACL_REVISION_DS is ignored
  // without failing the call.
  if (aceRevision > acl->AclRevision && aceRevision <= ACL_REVISION_DS) {
    acl->AclRevision = static_cast<BYTE>(aceRevision);
  }
  return TRUE;
}

// Hands out a pointer into the list itself, not a copy, so a later AddAce that inserts before this
// entry moves it away from the pointer. UsedBytes has checked each entry size before the walk
// below relies on them.
BOOL GetAce(PACL acl, DWORD aceIndex, void** ace) {
  if (ace == nullptr || acl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (aceIndex >= acl->AceCount || UsedBytes(acl) == 0) return Fail(ERROR_INVALID_PARAMETER);
  auto* bytes = reinterpret_cast<BYTE*>(acl);
  DWORD offset = kAclHeader;
  for (DWORD i = 0; i < aceIndex; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, bytes + offset, sizeof header);
    offset += header.AceSize;
  }
  *ace = bytes + offset;
  return TRUE;
}

}  // namespace plat
