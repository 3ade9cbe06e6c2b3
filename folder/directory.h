#pragma once
// Existence tests and directory-tree creation for the data folder. Paths are Windows paths,
// plain or in the long-path form ("\\?\C:\..." or "\\?\UNC\server\share\...").
#include "platform/types.h"

namespace kiv {

// False for a null or empty path; true exactly when the attributes can be read and name a
// directory.
bool DirectoryExists(const char16_t* path);
// True exactly when the attributes can be read and do not name a directory.
bool FileExists(const char16_t* path);

// 4 for a path that begins with "\\?\", 7 when "UNC\" follows it; 0 otherwise.
size_t GetLongPathPrefixLength(const char16_t* path);

// Creates the directory and every missing ancestor with default security. The root (a drive,
// "\\server\share", or either after its long-path prefix) is never created. True when the
// directory exists at the end, made meanwhile by someone else included; a directory directly
// below the root counts only when this call made it.
bool CreateDirectoryTree(const char16_t* path);

// The two file-system calls that the steps above make, replaceable so that tests can watch
// and stage them. The defaults are plat::CreateDirectoryW and plat::GetFileAttributesW.
struct DirectoryCalls {
  BOOL (*createDirectory)(const char16_t* path, void* securityAttributes);
  DWORD (*getFileAttributes)(const char16_t* path);
};

// Installs calls for the lifetime of the object (not thread-safe; for tests).
class ScopedDirectoryCalls {
 public:
  explicit ScopedDirectoryCalls(const DirectoryCalls& calls);
  ~ScopedDirectoryCalls();
  ScopedDirectoryCalls(const ScopedDirectoryCalls&) = delete;
  ScopedDirectoryCalls& operator=(const ScopedDirectoryCalls&) = delete;

 private:
  DirectoryCalls saved_;
};

}  // namespace kiv
