#pragma once
// The form of a path to hand to the file calls.
#include <string>
#include <string_view>

namespace kiv {

// A path of 260 characters or more gets the long-path prefix: "\\?\UNC" followed by the path
// without its first backslash when it begins with two backslashes (\\server\share\...), "\\?\"
// followed by the path otherwise. A shorter path, and one that begins with "\\?\" already, is
// returned unchanged.
std::u16string ToLongPath(std::u16string_view path);

}  // namespace kiv
