#pragma once
// POSIX back end: the machine root. Everything that Windows keeps machine-wide (named kernel
// objects, the drives with C:\ProgramData, the registry) lives below one directory, so that a
// test can give each program a private machine. The root is $KIV_PLATFORM_ROOT, else
// /var/lib/kivuidtsb; it is created on first use.
#include <string>

namespace plat::posix {

// The root directory, without a trailing slash. Read once per process.
const std::string& MachineRoot();

}  // namespace plat::posix
