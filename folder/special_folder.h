#pragma once
// The data folder's path below a special folder of the shell.
#include <string>

namespace kiv {

// path := the folder's path with a trailing backslash, followed by relativePath (when given)
// and a trailing backslash; true. When the shell cannot give the folder's path: the current
// directory with a trailing backslash, without relativePath; false. When that cannot be read
// either, path keeps what was built (empty when the shell gave no item list).
bool BuildSpecialFolderPath(int csidl, std::u16string& path, const char16_t* relativePath);

}  // namespace kiv
