#pragma once
// POSIX back end: Windows-style paths onto the machine root (see platform/file.h for the
// mapping), and back.
#include <string>
#include <string_view>

#include "platform/types.h"

namespace plat::posix {

// The POSIX path for a Windows path; false with the Win32 error (ERROR_PATH_NOT_FOUND for a
// missing drive, ERROR_BAD_NETPATH for a missing share, ERROR_INVALID_NAME for a bad name).
// A trailing separator is kept.
bool MapPath(std::u16string_view windowsPath, std::string& posixPath, DWORD& error);

// The Windows form of an absolute POSIX path: below <root>/drives/x as "X:\...", below
// <root>/unc/server/share as "\\server\share\...", anything else on Z:.
std::u16string UnmapPath(const std::string& posixPath);

// The directory that holds the object at posixPath ("." for a bare name).
std::string ParentOf(const std::string& posixPath);

}  // namespace plat::posix
