#pragma once
// The whole content of a file, read through the platform's file calls (share read and write).
#include <string>

namespace kivtest {

// False when the file cannot be opened or a read fails; `bytes` then holds what was read.
bool ReadFileBytes(const std::u16string& path, std::string* bytes);

}  // namespace kivtest
