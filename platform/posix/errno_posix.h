#pragma once
// POSIX back end: the one place where errno values become Win32 errors.
#include <string>

#include "platform/types.h"

namespace plat::posix {

// The Win32 error for errno value e. ENOENT is ERROR_FILE_NOT_FOUND when the object's parent
// directory exists and ERROR_PATH_NOT_FOUND otherwise (as Windows reports a missing file and
// a missing folder); without a path it is ERROR_FILE_NOT_FOUND.
DWORD Win32ErrorFromErrno(int e, const std::string& path = std::string());

// Sets the last error from e (see Win32ErrorFromErrno); always returns FALSE.
BOOL FailFromErrno(int e, const std::string& path = std::string());

}  // namespace plat::posix
