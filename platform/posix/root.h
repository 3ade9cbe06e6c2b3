#pragma once
// POSIX back end: the machine root and its trust boundary.
//
// Everything that Windows keeps machine-wide (named kernel objects, the drives with
// C:\ProgramData, the registry) lives below one directory, so that a test can give each
// program a private machine. The root is $KIV_PLATFORM_ROOT, else /var/lib/kivuidtsb; it is
// created on first use (mode 03775, given the build's machine group when that group exists:
// the group may make entries in it, each account rename or remove only its own).
//
// The machine group is the group of the machine root. The root must belong to root or to
// the calling account and must not be writable by accounts outside its group. Shared
// directories below it are 02770 and shared files 0660, of the machine group, owned by root,
// the calling account or a member of the group; anything else is refused
// (ERROR_ACCESS_DENIED), and accounts outside the group cannot reach them at all.
#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace plat::posix {

// The root directory, without a trailing slash. Read once per process; missing folders above
// it are made 0755 whatever the umask.
const std::string& MachineRoot();

// MachineRoot's making of the root `path` when it is missing (its parent exists): mode 03775,
// of the build's machine group when that group exists, put in place in one step so that no
// process sees it half made (nor is it left so by a process killed while making it). A root
// that exists is left as it is, except that one of the calling account's that its group may
// write gets the sticky bit (roots were made 02775 before); failures surface at the first
// call that needs the root.
void MakeMachineRoot(const std::string& path);

// A point in the making of a machine-wide thing (the root, C:\ProgramData, a folder that is
// given inherited entries), where a test arms a fault (fault::kExitProcess ends the process
// there, as a kill would). These points exist only on this back end. True when the fault
// fires; the making then gives up.
bool MakingPoint(const char* name);

// The machine group, after checking the machine root; false with *error set when the root is
// missing or not trustworthy.
bool MachineGroup(gid_t* group, DWORD* error);

// Whether an object owned by `owner` may be trusted: root, this account, or a member of the
// machine group (its primary group or a listed member).
bool TrustedOwner(uid_t owner, gid_t group);

// The shared directory `path` below the root: made (02770, the machine group) when missing,
// in one step so that no process sees it half made; checked when it exists. False with
// *error set when it cannot be made or is refused.
bool SharedDirectory(const std::string& path, gid_t group, DWORD* error);

// SharedDirectory's making of a missing `path`: a private directory of that mode and group,
// renamed into place unless `path` exists by then (a faster process made it; it is kept). True
// unless the directory could not be made; whatever is at `path` is still to be checked.
bool MakeSharedDirectory(const std::string& path, gid_t group, DWORD* error);

}  // namespace plat::posix
