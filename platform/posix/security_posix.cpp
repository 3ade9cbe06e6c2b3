// POSIX back end: discretionary access lists kept in an extended attribute of each file and
// directory, and the permission bits that follow them (see platform/security.h).
#include "platform/posix/security_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/path_posix.h"
#include "platform/posix/place_posix.h"
#include "platform/posix/root.h"
#include "platform/security.h"

namespace plat {
namespace posix {
namespace {

constexpr const char* kAttribute = "user.kiv.dacl";
constexpr char kMagic[4] = {'K', 'V', 'D', '1'};
constexpr BYTE kMarkNoList = 0;
constexpr BYTE kMarkList = 1;

// One SID of at most two sub-authorities, in the Windows layout.
struct SmallSid {
  BYTE revision = SID_REVISION;
  BYTE count = 0;
  BYTE authority[6] = {};
  DWORD sub[2] = {};
  SmallSid(BYTE auth, DWORD a) : count(1), authority{0, 0, 0, 0, 0, auth}, sub{a, 0} {}
  SmallSid(BYTE auth, DWORD a, DWORD b) : count(2), authority{0, 0, 0, 0, 0, auth}, sub{a, b} {}
  DWORD Length() const { return 8 + 4u * count; }
};
static_assert(sizeof(SmallSid) == 16);

bool SameSid(const BYTE* sid, DWORD available, const SmallSid& other) {
  return available >= other.Length() && std::memcmp(sid, &other, other.Length()) == 0;
}

// The stored state of an object: no attribute, "no list", or a list.
enum class Stored { kNone, kNoList, kList };

// The extended-attribute and mode calls on an open object; an O_PATH descriptor, which the
// f-calls refuse, is reached through its descriptor path (the object itself, never its name).
ssize_t GetAttribute(int fd, void* buffer, size_t size) {
  ssize_t n = ::fgetxattr(fd, kAttribute, buffer, size);
  if (n < 0 && errno == EBADF) n = ::getxattr(DescriptorPath(fd).c_str(), kAttribute, buffer, size);
  return n;
}

int SetAttribute(int fd, const void* value, size_t size) {
  int r = ::fsetxattr(fd, kAttribute, value, size, 0);
  if (r != 0 && errno == EBADF) r = ::setxattr(DescriptorPath(fd).c_str(), kAttribute, value, size, 0);
  return r;
}

int SetMode(int fd, mode_t mode) {
  int r = ::fchmod(fd, mode);
  if (r != 0 && errno == EBADF) r = ::chmod(DescriptorPath(fd).c_str(), mode);
  return r;
}

Stored ReadStored(int fd, std::vector<BYTE>& acl, int& error) {
  error = 0;
  std::vector<char> buffer(5 + 65536);
  const ssize_t n = GetAttribute(fd, buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return Stored::kNone;
    error = errno;
    return Stored::kNone;
  }
  // Anyone who may write the object may write the attribute: check it before use.
  if (n < 5 || std::memcmp(buffer.data(), kMagic, 4) != 0) {
    error = EINVAL;
    return Stored::kNone;
  }
  if (buffer[4] == kMarkNoList && n == 5) return Stored::kNoList;
  if (buffer[4] != kMarkList || n < 5 + static_cast<ssize_t>(sizeof(ACL))) {
    error = EINVAL;
    return Stored::kNone;
  }
  acl.assign(buffer.begin() + 5, buffer.begin() + n);
  auto* list = reinterpret_cast<ACL*>(acl.data());
  if (list->AclSize != acl.size() || !plat::IsValidAcl(list)) {
    error = EINVAL;
    return Stored::kNone;
  }
  return Stored::kList;
}

int WriteStored(int fd, const ACL* acl) {
  std::vector<char> buffer(kMagic, kMagic + 4);
  buffer.push_back(static_cast<char>(acl == nullptr ? kMarkNoList : kMarkList));
  if (acl != nullptr) {
    const auto* bytes = reinterpret_cast<const char*>(acl);
    buffer.insert(buffer.end(), bytes, bytes + acl->AclSize);
  }
  return SetAttribute(fd, buffer.data(), buffer.size()) == 0 ? 0 : errno;
}

ACCESS_MASK ExpandGeneric(ACCESS_MASK mask) {
  if (mask & 0x80000000u) mask |= FILE_GENERIC_READ;
  if (mask & 0x40000000u) mask |= FILE_GENERIC_WRITE;
  if (mask & 0x20000000u) mask |= FILE_GENERIC_EXECUTE;
  if (mask & 0x10000000u) mask |= FILE_ALL_ACCESS;
  return mask & 0x0FFFFFFFu;
}

// Rights from permission bits (r, w, x of one class).
ACCESS_MASK RightsFromBits(unsigned bits, bool directory) {
  ACCESS_MASK mask = 0;
  if (bits & 4) mask |= FILE_GENERIC_READ;
  if (bits & 2) mask |= FILE_GENERIC_WRITE | DELETE | (directory ? FILE_DELETE_CHILD : 0);
  if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// The offset of the SID within an entry, or 0 for a type without one or an entry too short
// for its fixed fields.
DWORD SidOffset(const BYTE* ace) {
  ACE_HEADER header;
  std::memcpy(&header, ace, sizeof header);
  switch (header.AceType) {
    case 0x0: case 0x1: case 0x2: case 0x3: case 0x9: case 0xA: case 0xD: case 0x11:
      return header.AceSize >= 8 ? 8 : 0;
    case 0x5: case 0x6: case 0x7: case 0x8: case 0xB: case 0xC: case 0xF: {
      if (header.AceSize < 12) return 0;
      DWORD flags;
      std::memcpy(&flags, ace + 8, 4);
      return 12 + ((flags & 1) ? 16 : 0) + ((flags & 2) ? 16 : 0);
    }
    default:
      return 0;
  }
}

// Permission bits (rwx) that the list grants to a class of accounts, by evaluating the
// entries in order for the SIDs that apply to it.
unsigned BitsForClass(const ACL* acl, const SmallSid* own) {
  const SmallSid everyone(1, SECURITY_WORLD_RID);
  const SmallSid users(5, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
  const SmallSid authenticated(5, SECURITY_AUTHENTICATED_USER_RID);
  ACCESS_MASK granted = 0, denied = 0;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!plat::GetAce(const_cast<ACL*>(acl), i, &entry)) break;
    const auto* ace = static_cast<const BYTE*>(entry);
    ACE_HEADER header;
    std::memcpy(&header, ace, sizeof header);
    if (header.AceFlags & INHERIT_ONLY_ACE) continue;
    const bool allow = header.AceType == ACCESS_ALLOWED_ACE_TYPE;
    const bool deny = header.AceType == ACCESS_DENIED_ACE_TYPE;
    if ((!allow && !deny) || header.AceSize < 8) continue;
    const DWORD sidAt = SidOffset(ace);
    if (sidAt == 0 || sidAt >= header.AceSize) continue;
    const BYTE* sid = ace + sidAt;
    const DWORD room = header.AceSize - sidAt;
    const bool applies = SameSid(sid, room, everyone) || SameSid(sid, room, users) ||
                         SameSid(sid, room, authenticated) ||
                         (own != nullptr && SameSid(sid, room, *own));
    if (!applies) continue;
    ACCESS_MASK mask;
    std::memcpy(&mask, ace + 4, 4);
    mask = ExpandGeneric(mask);
    if (allow) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  return ((granted & FILE_READ_DATA) ? 4u : 0u) | ((granted & FILE_WRITE_DATA) ? 2u : 0u) |
         ((granted & FILE_EXECUTE) ? 1u : 0u);
}

// The permission bits that follow a list (null: no list, everything allowed). A file never
// gets execute bits: the files given lists are data that other accounts may write, and none
// of them is a program that anyone should run.
mode_t ModeFromList(const ACL* acl, const struct stat& st) {
  const bool directory = S_ISDIR(st.st_mode);
  const mode_t most = directory ? 0777 : 0666;
  if (acl == nullptr) return most;
  const SmallSid owner(22, 1, static_cast<DWORD>(st.st_uid));
  const SmallSid group(22, 2, static_cast<DWORD>(st.st_gid));
  unsigned u = BitsForClass(acl, &owner);
  const unsigned g = BitsForClass(acl, &group);
  const unsigned o = BitsForClass(acl, nullptr);
  u |= directory ? 7u : 6u;  // the owner may always give itself access again
  return static_cast<mode_t>((u << 6) | (g << 3) | o) & most;
}

// Appends one entry with a small SID to a list under construction (bytes after the header).
void AppendEntry(std::vector<BYTE>& entries, BYTE type, BYTE flags, ACCESS_MASK mask,
                 const SmallSid& sid) {
  const WORD size = static_cast<WORD>(8 + sid.Length());
  const size_t at = entries.size();
  entries.resize(at + size);
  const ACE_HEADER header{type, flags, size};
  std::memcpy(&entries[at], &header, sizeof header);
  std::memcpy(&entries[at + 4], &mask, 4);
  std::memcpy(&entries[at + 8], &sid, sid.Length());
}

std::vector<BYTE> BuildList(const std::vector<BYTE>& entries, WORD count, BYTE revision) {
  std::vector<BYTE> acl(sizeof(ACL) + entries.size());
  const ACL header{revision, 0, static_cast<WORD>(acl.size()), count, 0};
  std::memcpy(acl.data(), &header, sizeof header);
  if (!entries.empty()) std::memcpy(acl.data() + sizeof header, entries.data(), entries.size());
  return acl;
}

// The list that an object without a stored one shows: its permission bits as entries.
std::vector<BYTE> ListFromMode(const struct stat& st) {
  const bool directory = S_ISDIR(st.st_mode);
  std::vector<BYTE> entries;
  WORD count = 0;
  const struct {
    unsigned bits;
    SmallSid sid;
  } classes[] = {
      {(st.st_mode >> 6) & 7u, SmallSid(22, 1, static_cast<DWORD>(st.st_uid))},
      {(st.st_mode >> 3) & 7u, SmallSid(22, 2, static_cast<DWORD>(st.st_gid))},
      {st.st_mode & 7u, SmallSid(5, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS)},
  };
  for (const auto& c : classes) {
    ACCESS_MASK mask = RightsFromBits(c.bits, directory);
    if (&c == &classes[0]) mask |= READ_CONTROL | WRITE_DAC | WRITE_OWNER;
    if (mask == 0) continue;
    AppendEntry(entries, ACCESS_ALLOWED_ACE_TYPE, 0, mask, c.sid);
    ++count;
  }
  return BuildList(entries, count, ACL_REVISION);
}

// The entries that a new child inherits from its parent's list (empty: none).
std::vector<BYTE> InheritedList(const ACL* parent, bool directory) {
  std::vector<BYTE> entries;
  WORD count = 0;
  for (DWORD i = 0; i < parent->AceCount; ++i) {
    void* entry = nullptr;
    if (!plat::GetAce(const_cast<ACL*>(parent), i, &entry)) break;
    const auto* ace = static_cast<const BYTE*>(entry);
    ACE_HEADER header;
    std::memcpy(&header, ace, sizeof header);
    const BYTE f = header.AceFlags;
    BYTE flags;
    if (!directory) {
      if (!(f & OBJECT_INHERIT_ACE)) continue;
      flags = INHERITED_ACE;
    } else if (f & CONTAINER_INHERIT_ACE) {
      flags = (f & NO_PROPAGATE_INHERIT_ACE)
                  ? BYTE(INHERITED_ACE)
                  : BYTE((f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) | INHERITED_ACE);
    } else if ((f & OBJECT_INHERIT_ACE) && !(f & NO_PROPAGATE_INHERIT_ACE)) {
      flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE;
    } else {
      continue;
    }
    const size_t at = entries.size();
    entries.insert(entries.end(), ace, ace + header.AceSize);
    entries[at + 1] = flags;
    ++count;
  }
  if (count == 0) return {};
  return BuildList(entries, count, parent->AclRevision);
}

// Opens the object that a Windows path names, as an O_PATH descriptor, without following a
// link below a drive or share folder (a link there is refused, not changed). ERROR_SUCCESS or
// the Win32 error.
DWORD OpenObject(const char16_t* name, UniqueFd& object, struct stat& st) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  DWORD error = 0;
  if (!MapPath(name, path, error)) return error;
  ParentDirectory parent;
  if (!OpenParent(path, parent)) {
    return errno == ENOENT || errno == ENOTDIR ? DWORD{ERROR_PATH_NOT_FOUND}
                                               : Win32ErrorFromErrno(errno);
  }
  object.Reset(RetryAfterSignal(-1, ::openat, parent.fd.Get(), parent.leaf.c_str(),
                                O_PATH | O_CLOEXEC | (parent.guarded ? O_NOFOLLOW : 0)));
  if (!object.Valid()) return Win32ErrorFromErrno(errno);  // ENOENT: the file is missing
  if (::fstat(object.Get(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (S_ISLNK(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
  return ERROR_SUCCESS;
}

}  // namespace

void GiveCommonFolderItsList(int folder) {
  std::vector<BYTE> stored;
  int error = 0;
  if (ReadStored(folder, stored, error) != Stored::kNone || error != 0) return;
  struct stat st;
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::vector<BYTE> own = ListFromMode(st);
  const WORD count = reinterpret_cast<const ACL*>(own.data())->AceCount;
  std::vector<BYTE> entries(own.begin() + sizeof(ACL), own.end());
  AppendEntry(entries, ACCESS_ALLOWED_ACE_TYPE,
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
              FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
              SmallSid(5, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS));
  const std::vector<BYTE> list = BuildList(entries, static_cast<WORD>(count + 1), ACL_REVISION);
  WriteStored(folder, reinterpret_cast<const ACL*>(list.data()));
}

void MakeCommonFolder(int drive, const std::string& leaf) {
  // Machine-wide, as on Windows: every account may make folders in it, and may remove or
  // rename only its own (the sticky bit); what is below it decides the rest. A missing folder
  // is made whole under a private name, mode and list set through the folder opened, and then
  // put in place unless a faster process's is there by then.
  struct stat st;
  if (::fstatat(drive, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    std::string temp = DescriptorPath(drive) + "/" + leaf + ".XXXXXX";
    if (::mkdtemp(temp.data()) != nullptr) {
      const std::string tempLeaf = temp.substr(temp.rfind('/') + 1);
      bool made = !MakingPoint("CommonFolderMade");
      UniqueFd opened(::openat(drive, tempLeaf.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      made = made && opened.Valid() && ::fchmod(opened.Get(), 01777) == 0;
      // What is made below it is searchable by every account, as on Windows.
      if (made) GiveCommonFolderItsList(opened.Get());
      if (!made || PlaceWithoutReplacing(drive, tempLeaf.c_str(), drive, leaf.c_str()) != 0) {
        ::unlinkat(drive, tempLeaf.c_str(), AT_REMOVEDIR);
      }
    }
  }
  // A folder that was there already (made by hand, or by an older build) gets the list when it
  // has none.
  UniqueFd opened(::openat(drive, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.Valid()) GiveCommonFolderItsList(opened.Get());
}

bool HandsDownAccess(int parent, bool isDirectory) {
  std::vector<BYTE> stored;
  int error = 0;
  if (ReadStored(parent, stored, error) != Stored::kList) return false;
  return !InheritedList(reinterpret_cast<const ACL*>(stored.data()), isDirectory).empty();
}

bool ApplyInheritedAccess(int parent, int object, bool isDirectory) {
  std::vector<BYTE> stored;
  int error = 0;
  if (ReadStored(parent, stored, error) != Stored::kList) return false;
  const std::vector<BYTE> child =
      InheritedList(reinterpret_cast<const ACL*>(stored.data()), isDirectory);
  if (child.empty()) return false;
  struct stat st;
  if (::fstat(object, &st) != 0) return false;
  const auto* acl = reinterpret_cast<const ACL*>(child.data());
  if (WriteStored(object, acl) != 0) return false;
  return SetMode(object, ModeFromList(acl, st)) == 0;
}

}  // namespace posix

DWORD GetNamedSecurityInfoW(const char16_t* objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  if (fault::Fire("GetNamedSecurityInfoW")) return GetLastError();
  auto fail = [](DWORD error) {
    SetLastError(error);
    return error;
  };
  if (owner != nullptr) *owner = nullptr;
  if (group != nullptr) *group = nullptr;
  if (dacl != nullptr) *dacl = nullptr;
  if (sacl != nullptr) *sacl = nullptr;
  if (securityDescriptor != nullptr) *securityDescriptor = nullptr;
  if (objectType != SE_FILE_OBJECT || securityDescriptor == nullptr ||
      (securityInfo & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                        DACL_SECURITY_INFORMATION)) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  posix::UniqueFd object;
  struct stat st;
  if (DWORD e = posix::OpenObject(objectName, object, st)) return fail(e);

  std::vector<BYTE> list;
  bool hasList = true;
  if (securityInfo & DACL_SECURITY_INFORMATION) {
    int error = 0;
    const posix::Stored stored = posix::ReadStored(object.Get(), list, error);
    if (error == EINVAL) return fail(ERROR_INVALID_SECURITY_DESCR);
    if (error != 0) return fail(posix::Win32ErrorFromErrno(error));
    if (stored == posix::Stored::kNoList) hasList = false;
    if (stored == posix::Stored::kNone) list = posix::ListFromMode(st);
  }
  const posix::SmallSid ownerSid(22, 1, static_cast<DWORD>(st.st_uid));
  const posix::SmallSid groupSid(22, 2, static_cast<DWORD>(st.st_gid));

  // A self-relative descriptor: header, owner, group, list.
  constexpr size_t kHeader = 20;
  const size_t size = kHeader + 2 * sizeof(posix::SmallSid) + list.size();
  auto* block = static_cast<BYTE*>(std::calloc(1, size));
  if (block == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  block[0] = 1;  // revision
  WORD control = 0x8000;  // self-relative
  DWORD offsets[4] = {};  // owner, group, system list, list
  size_t at = kHeader;
  if (securityInfo & OWNER_SECURITY_INFORMATION) {
    std::memcpy(block + at, &ownerSid, ownerSid.Length());
    offsets[0] = static_cast<DWORD>(at);
    if (owner != nullptr) *owner = block + at;
    at += sizeof(posix::SmallSid);
  }
  if (securityInfo & GROUP_SECURITY_INFORMATION) {
    std::memcpy(block + at, &groupSid, groupSid.Length());
    offsets[1] = static_cast<DWORD>(at);
    if (group != nullptr) *group = block + at;
    at += sizeof(posix::SmallSid);
  }
  if (securityInfo & DACL_SECURITY_INFORMATION) {
    control |= 0x0004;  // the list is present (a null one: no list)
    if (hasList) {
      std::memcpy(block + at, list.data(), list.size());
      offsets[3] = static_cast<DWORD>(at);
      if (dacl != nullptr) *dacl = reinterpret_cast<PACL>(block + at);
    }
  }
  std::memcpy(block + 2, &control, 2);
  std::memcpy(block + 4, offsets, sizeof offsets);
  *securityDescriptor = block;
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(char16_t* objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID owner, PSID group, PACL dacl,
                            PACL sacl) {
  if (fault::Fire("SetNamedSecurityInfoW")) return GetLastError();
  auto fail = [](DWORD error) {
    SetLastError(error);
    return error;
  };
  (void)owner;
  (void)group;
  (void)sacl;
  if (objectType != SE_FILE_OBJECT) return fail(ERROR_INVALID_PARAMETER);
  // Only the discretionary list can be written here; the protection flags are accepted.
  constexpr SECURITY_INFORMATION kProtectionFlags = 0xF0000000u;
  if ((securityInfo & ~kProtectionFlags) != DACL_SECURITY_INFORMATION)
    return fail(ERROR_NOT_SUPPORTED);
  if (dacl != nullptr && !IsValidAcl(dacl)) return fail(ERROR_INVALID_ACL);
  // The list and the mode are written through the object opened here, never by name again.
  posix::UniqueFd object;
  struct stat st;
  if (DWORD e = posix::OpenObject(objectName, object, st)) return fail(e);
  // Changing the list is the owner's right (WRITE_DAC is never granted to others here).
  if (::geteuid() != 0 && ::geteuid() != st.st_uid) return fail(ERROR_ACCESS_DENIED);
  // A file with a second name may be another account's file linked in here (where the kernel
  // lets any account link files of others): opening it to every account would open that one.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return fail(ERROR_ACCESS_DENIED);
  if (int e = posix::WriteStored(object.Get(), dacl)) return fail(posix::Win32ErrorFromErrno(e));
  if (posix::SetMode(object.Get(), posix::ModeFromList(dacl, st)) != 0) {
    return fail(posix::Win32ErrorFromErrno(errno));
  }
  return ERROR_SUCCESS;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace plat
