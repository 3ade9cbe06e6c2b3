#pragma once
// POSIX back end: access lists kept with the file-system objects (see platform/security.h).
#include <string>

namespace plat::posix {

// Gives a newly created file or directory the inheritable entries of its parent's list and
// sets its permissions from them; an object whose parent has no inheritable entries keeps the
// permissions the umask gave it and has no stored list.
void ApplyInheritedAccess(const std::string& path, bool isDirectory);

// Gives the common application-data folder, when it has no stored list yet, the list its
// permission bits describe plus the entry that Windows' folder hands down: Users may read
// and search (FILE_GENERIC_READ and FILE_GENERIC_EXECUTE, inherited by files and folders,
// inherit-only). So folders made below it are searchable by every account whatever the
// creator's umask, as Windows' are. The folder's own bits are kept. Failures are ignored.
void GiveCommonFolderItsList(const std::string& path);

}  // namespace plat::posix
