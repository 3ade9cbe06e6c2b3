/*
 * Rewrites a path by its text alone; nothing is looked up on disk.
 */
#include "persistence/long_path.h"

namespace kiv {

std::u16string ToLongPath(std::u16string_view path) {
  constexpr std::u16string_view kPrefix = u"\\\\?\\";
  if (path.size() < 260 || path.substr(0, kPrefix.size()) == kPrefix) {
    return std::u16string(path);
  }
  // Keeping one backslash turns a long \\srv\a... into \\?\UNC\srv\a...
  if (path.substr(0, 2) == u"\\\\") return u"\\\\?\\UNC" + std::u16string(path.substr(1));
  return std::u16string(kPrefix) + std::u16string(path);
}

}  // namespace kiv
