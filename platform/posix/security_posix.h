#pragma once
// POSIX back end: access lists kept with the file-system objects (see platform/security.h).

#include <string>

namespace plat::posix {

// Gives a newly created file or directory (open at object) the inheritable entries of its
// parent's list (the directory open at parent) and sets its permissions from them, through the
// descriptors; an object whose parent has no inheritable entries keeps the permissions the
// umask gave it and has no stored list. True when the list and the permissions were set.
bool ApplyInheritedAccess(int parent, int object, bool isDirectory);

// Whether the directory open at parent hands entries down to a new file or directory (so that
// ApplyInheritedAccess has something to give it).
bool HandsDownAccess(int parent, bool isDirectory);

// Gives the common application-data folder, when it has no stored list yet, the list its
// permission bits describe plus the entry that Windows' folder hands down: Users may read
// and search (FILE_GENERIC_READ and FILE_GENERIC_EXECUTE, inherited by files and folders,
// inherit-only). So folders made below it are searchable by every account whatever the
// creator's umask, as Windows' are. The folder's own bits are kept. Failures are ignored.
void GiveCommonFolderItsList(int folder);

// Makes the common application-data folder `leaf` in the drive folder open at `drive` when it
// is missing: mode 01777 with the list of GiveCommonFolderItsList, put in place in one step, so
// that no process sees it (nor is it left, by a maker killed part way) with the mode the
// umask gave it or without its list. An existing folder only gets the list when it has none.
void MakeCommonFolder(int drive, const std::string& leaf);

}  // namespace plat::posix
