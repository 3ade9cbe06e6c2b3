/*
 * Gives Everyone an entry in the access list of a folder or file, building missing folders first.
 * Both public functions check existence, then share one routine that copies the list into a CDacl,
 * looks for Everyone, and otherwise adds, sorts, builds and writes. Work happens on the copy, so a
 * failure before the write leaves the object's list untouched.
 */
#include "folder/access.h"

#include <string>
#include <vector>

#include "folder/dacl.h"
#include "folder/directory.h"
#include "platform/last_error.h"

namespace kiv {

CEveryoneSid::CEveryoneSid() {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!plat::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid_)) {
    sid_ = nullptr;
  }
}

CEveryoneSid::~CEveryoneSid() {
  if (sid_ != nullptr) plat::FreeSid(sid_);
}

namespace {

// Steps 3 to 7 of both access steps, on an object that exists.
bool EnsureEveryoneEntry(const char16_t* path) {
  CDacl dacl;
  if (!ReadDacl(path, dacl)) return false;
  const CEveryoneSid everyone;
  if (everyone.Get() == nullptr) return false;
  for (const CDacl::Entry& entry : dacl.Entries()) {
    const PSID sid = entry.Sid();
    // EqualSid is undefined for malformed SIDs, so both are validated first.
    if (sid != nullptr && plat::IsValidSid(sid) && plat::IsValidSid(everyone.Get()) &&
        plat::EqualSid(sid, everyone.Get()))
      return true;
  }
  dacl.AddEntry(kEveryoneEntryType, kEveryoneEntryFlags, kEveryoneEntryMask, everyone.Get());
  dacl.PutInStandardOrder();
  std::vector<BYTE> acl;
  if (!dacl.Build(acl)) return false;
  std::u16string name(path);
  const DWORD error =
      plat::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, reinterpret_cast<PACL>(acl.data()), nullptr);
  // SetNamedSecurityInfoW returns its error instead of setting it, so it is stored for callers
  // that read the last error.
  plat::SetLastError(error);
  return error == ERROR_SUCCESS;
}

}  // namespace

bool EnsureFolderAccess(const char16_t* folderPath) {
  if (!DirectoryExists(folderPath)) CreateDirectoryTree(folderPath);
  if (!DirectoryExists(folderPath)) return false;
  return EnsureEveryoneEntry(folderPath);
}

bool EnsureFileAccess(const char16_t* filePath) {
  if (!FileExists(filePath)) return false;
  return EnsureEveryoneEntry(filePath);
}

}  // namespace kiv
