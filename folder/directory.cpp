/*
 * Answers whether a path is a directory or a file, and creates a directory with its missing
 * parents. File-system access goes through the shared activeCalls table, which a
 * ScopedDirectoryCalls object replaces for its lifetime; nested ones must end in reverse order to
 * restore it properly.
 */
#include "folder/directory.h"

#include <string>
#include <string_view>

#include "platform/file.h"

namespace kiv {
namespace {

DirectoryCalls activeCalls{&plat::CreateDirectoryW, &plat::GetFileAttributesW};

size_t Length(const char16_t* path) { return std::char_traits<char16_t>::length(path); }

}  // namespace

ScopedDirectoryCalls::ScopedDirectoryCalls(const DirectoryCalls& calls) : saved_(activeCalls) {
  activeCalls = calls;
}

ScopedDirectoryCalls::~ScopedDirectoryCalls() { activeCalls = saved_; }

bool DirectoryExists(const char16_t* path) {
  if (path == nullptr || *path == u'\0') return false;
  const DWORD attributes = activeCalls.getFileAttributes(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // separately.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileExists(const char16_t* path) {
  if (path == nullptr) return false;
  const DWORD attributes = activeCalls.getFileAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

size_t GetLongPathPrefixLength(const char16_t* path) {
  if (path == nullptr) return 0;
  const std::u16string_view p(path);
  if (p.size() < 4 || p.substr(0, 4) != u"\\\\?\\") return 0;
  return p.size() >= 8 && p.substr(4, 4) == u"UNC\\" ? 7 : 4;
}

bool CreateDirectoryTree(const char16_t* path) {
  if (path == nullptr || *path == u'\0') return false;
  if (DirectoryExists(path)) return true;
  const std::u16string_view s(path, Length(path));
  const size_t length = s.size();
  const size_t prefix = GetLongPathPrefixLength(path);

  // The end of the root, the part that is never created.
  size_t rootEnd = prefix;
  if (length == prefix + 2 && s[prefix + 1] == u':') {
    rootEnd = prefix + 1;  // a bare drive letter and colon
  } else if (length > prefix + 2 && s[prefix + 1] == u':' && s[prefix + 2] == u'\\') {
    rootEnd = prefix + 2;  // a drive root
  } else if (length > prefix + 1 && s[prefix] == u'\\') {
    // A share: the root ends at the backslash after the share name.
    rootEnd = length;
    int separators = 0;
    // Starts at the server name, past the leading backslashes. In \\srv\share\x the second
    // separator found is at index 11, so rootEnd is 11.
    for (size_t i = prefix + (prefix == 0 ? 2 : 1); i < length; ++i) {
      if (s[i] == u'\\' && ++separators == 2) {
        rootEnd = i;
        break;
      }
    }
  }

  // The separator before the last component.
  size_t i = length - 1;
  if (i > 0 && s[i] == u'\\') --i;
  while (i > rootEnd && s[i] != u'\\') --i;

  // No parent is left to create, which ends the recursion. For C:\a\b the parent is C:\a\, whose
  // own scan stops at rootEnd 2.
  if (i <= rootEnd) return activeCalls.createDirectory(path, nullptr) != FALSE;
  const std::u16string parent(s.substr(0, i + 1));
  if (CreateDirectoryTree(parent.c_str()) && activeCalls.createDirectory(path, nullptr)) {
    return true;
  }
  // Creation also fails when the directory has appeared since the first check; that still counts
  // as success.
  return DirectoryExists(path);
}

}  // namespace kiv
