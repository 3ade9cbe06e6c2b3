#pragma once
// The access entry for Everyone on the data folder and on each new data file: every account
// may read, write, run and delete there (the rights called Modify), inherited by files and
// subfolders; the right to change the list or the owner is not granted.
#include "platform/security.h"

namespace kiv {

// The Everyone SID (S-1-1-0), freed with its holder; Get() is null when it cannot be made.
class CEveryoneSid {
 public:
  CEveryoneSid();
  ~CEveryoneSid();
  CEveryoneSid(const CEveryoneSid&) = delete;
  CEveryoneSid& operator=(const CEveryoneSid&) = delete;
  PSID Get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// The entry that the access steps add.
constexpr BYTE kEveryoneEntryType = ACCESS_ALLOWED_ACE_TYPE;
constexpr ACCESS_MASK kEveryoneEntryMask =
    FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
constexpr BYTE kEveryoneEntryFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Makes sure that the folder exists (creating the tree when missing) and that its list names
// Everyone. A list that already has any entry for Everyone is left as it is (true). Otherwise
// the entry above is appended, the list put into the standard order and written back: true
// exactly when the write succeeded (its error is the last error). False when the folder cannot
// be made, its list cannot be read, or it has no list.
bool EnsureFolderAccess(const char16_t* folderPath);

// The same for an existing file; a missing file gives false and nothing is created.
bool EnsureFileAccess(const char16_t* filePath);

}  // namespace kiv
