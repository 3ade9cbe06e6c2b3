/*
 * Turns a system access list into owned byte copies and back. ReadDacl fetches the list and fills
 * a CDacl through Assign; AddEntry and PutInStandardOrder then change only those copies, and Build
 * packs them into one buffer for the caller to write. Entry types that are not understood are
 * carried through as raw bytes.
 */
#include "folder/dacl.h"

#include <algorithm>
#include <cstring>

#include "platform/last_error.h"

namespace kiv {
namespace {

// The offset of the SID within an entry of the given bytes, or 0 when there is none.
size_t SidOffset(const std::vector<BYTE>& b) {
  switch (b[0]) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case 0x2:  // system audit
    case 0x3:  // system alarm
    case 0x9:  // allowed callback
    case 0xA:  // denied callback
      return 8;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case 0x7:  // audit object
    case 0x8:  // alarm object
    case 0xB:  // allowed callback object
    case 0xC: {  // denied callback object
      if (b.size() < 12) return 0;
      DWORD flags;
      std::memcpy(&flags, &b[8], 4);
      // The flags tell which of two optional 16-byte GUIDs precede the SID: with neither it starts
      // at 12, with both at 44.
      return 12 + ((flags & 1) ? 16 : 0) + ((flags & 2) ? 16 : 0);
    }
    default:
      return 0;
  }
}

bool IsObjectType(BYTE type) { return type >= 0x5 && type <= 0x8; }
bool IsDenyType(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == 0xA || type == 0xC;
}

// Rank within one inheritance group: denied plain, denied object, allowed plain, allowed
// object.
int Rank(const CDacl::Entry& e) {
  // Inherited adds 4, more than the other terms can reach together, so it dominates: a direct
  // plain allow ranks 2 and stays ahead of an inherited plain deny at 4.
  return (e.Inherited() ? 4 : 0) + (IsDenyType(e.Type()) ? 0 : 2) + (IsObjectType(e.Type()) ? 1 : 0);
}

}  // namespace

ACCESS_MASK CDacl::Entry::Mask() const {
  ACCESS_MASK mask = 0;
  if (bytes_.size() >= 8) std::memcpy(&mask, &bytes_[4], 4);
  return mask;
}

PSID CDacl::Entry::Sid() const {
  const size_t at = SidOffset(bytes_);
  if (at == 0 || at + 8 > bytes_.size()) return nullptr;
  const BYTE count = bytes_[at + 1];
  // A SID is 8 bytes plus 4 per subauthority. With one subauthority at offset 8, the entry needs 8
  // + 8 + 4 = 20 bytes. The pointer returned below points into this entry's bytes and is good only
  // while they live.
  if (at + 8 + 4u * count > bytes_.size()) return nullptr;
  return const_cast<BYTE*>(&bytes_[at]);
}

bool CDacl::Assign(PACL acl) {
  entries_.clear();
  if (acl == nullptr) return true;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!plat::GetAce(acl, i, &ace)) return false;
    ACE_HEADER header;
    std::memcpy(&header, ace, sizeof header);
    // Eight bytes cover the header and mask; Type, Flags and SidOffset index the bytes without
    // checking, relying on this minimum. Entries copied before a failure remain in the object.
    if (header.AceSize < 8) {
      plat::SetLastError(ERROR_INVALID_ACL);
      return false;
    }
    const auto* bytes = static_cast<const BYTE*>(ace);
    entries_.emplace_back(std::vector<BYTE>(bytes, bytes + header.AceSize));
  }
  return true;
}

void CDacl::AddEntry(BYTE type, BYTE flags, ACCESS_MASK mask, PSID sid) {
  const DWORD sidLength = plat::GetLengthSid(sid);
  std::vector<BYTE> bytes(8 + sidLength);
  const ACE_HEADER header{type, flags, static_cast<WORD>(bytes.size())};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(&bytes[4], &mask, 4);
  std::memcpy(&bytes[8], sid, sidLength);
  entries_.emplace_back(std::move(bytes));
}

void CDacl::PutInStandardOrder() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return Rank(a) < Rank(b); });
}

bool CDacl::Build(std::vector<BYTE>& acl) const {
  size_t size = sizeof(ACL);
  DWORD revision = ACL_REVISION;
  for (const Entry& e : entries_) {
    size += e.Bytes().size();
    if (IsObjectType(e.Type()) || e.Type() == 0xB || e.Type() == 0xC) revision = ACL_REVISION_DS;
  }
  size = (size + 3) & ~size_t{3};
  // The list header stores its size in 16 bits, so a larger total cannot be represented.
  if (size > 0xFFFF) {
    plat::SetLastError(ERROR_INVALID_ACL);
    return false;
  }
  acl.assign(size, 0);
  auto* list = reinterpret_cast<PACL>(acl.data());
  if (!plat::InitializeAcl(list, static_cast<DWORD>(size), revision)) return false;
  for (const Entry& e : entries_) {
    // MAXDWORD appends at the end, which keeps the order of entries_.
    if (!plat::AddAce(list, revision, MAXDWORD, const_cast<BYTE*>(e.Bytes().data()),
                      static_cast<DWORD>(e.Bytes().size())))
      return false;
  }
  return true;
}

bool ReadDacl(const char16_t* path, CDacl& dacl) {
  dacl.Clear();
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = plat::GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr, &list, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    plat::SetLastError(error);
    return false;
  }
  // The list lies inside the descriptor's memory, so it must be copied before LocalFree. Assign
  // accepts null as an empty list, hence the separate test here.
  const bool ok = list != nullptr && dacl.Assign(list);
  plat::LocalFree(descriptor);
  return ok;
}

}  // namespace kiv
