#pragma once
// POSIX back end: Windows-style paths onto the machine root (see platform/file.h for the
// mapping), and back.
#include <string>
#include <string_view>

#include "platform/posix/errno_posix.h"
#include "platform/types.h"

namespace plat::posix {

// The POSIX path for a Windows path; false with the Win32 error (ERROR_PATH_NOT_FOUND for a
// missing drive, ERROR_BAD_NETPATH for a missing share, ERROR_INVALID_NAME for a bad name).
// A trailing separator is kept.
bool MapPath(std::u16string_view windowsPath, std::string& posixPath, DWORD& error);

// The Windows form of an absolute POSIX path: below <root>/drives/x as "X:\...", below
// <root>/unc/server/share as "\\server\share\...", anything else on Z:.
std::u16string UnmapPath(const std::string& posixPath);

// The making of a level of the drives (<root>/drives, <root>/drives/c) when it is missing:
// mode 0755 whatever the umask, put in place in one step, so that no process sees it (nor is it
// left, by a maker killed part way) with the narrower mode the umask gave it. A level that
// exists is left as it is.
void MakeDriveFolder(const std::string& path);

// The directory that holds the object at posixPath ("." for a bare name).
std::string ParentOf(const std::string& posixPath);

// The directory that holds an object, open, and the object's name in it.
struct ParentDirectory {
  UniqueFd fd;       // an O_PATH descriptor of the directory
  std::string leaf;  // the object's name in it: one component, never empty
  // Below a drive or share folder of the machine root: no step of the path was a link, and
  // the object itself must be reached without following one (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW).
  bool guarded = false;
};

// Opens the directory that holds the object at posixPath (a path from MapPath; a relative one
// is taken from the current directory, a trailing separator is ignored). Below the machine
// root's drive and share folders every step is opened through the previous one without
// following a link, "." and ".." resolved by name: a link at any step fails with ELOOP, so
// another account cannot point a folder of the path elsewhere. Elsewhere (Z:) links are
// followed. False with errno (ENOENT or ENOTDIR for a missing folder).
bool OpenParent(const std::string& posixPath, ParentDirectory& parent);

// A path that names the object open at fd itself ("/proc/self/fd/N"), for the calls that have
// no form taking an O_PATH descriptor; it is never looked up by the object's name.
std::string DescriptorPath(int fd);

}  // namespace plat::posix
