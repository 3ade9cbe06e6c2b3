#pragma once
// POSIX back end: access lists kept with the file-system objects (see platform/security.h).
#include <string>

namespace plat::posix {

// Gives a newly created file or directory the inheritable entries of its parent's list and
// sets its permissions from them; an object whose parent has no inheritable entries keeps the
// permissions the umask gave it and has no stored list.
void ApplyInheritedAccess(const std::string& path, bool isDirectory);

}  // namespace plat::posix
