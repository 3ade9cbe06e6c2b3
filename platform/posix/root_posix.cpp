#include "platform/posix/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace plat::posix {

const std::string& MachineRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("KIV_PLATFORM_ROOT");
    std::string path = (env != nullptr && *env != '\0') ? env : "/var/lib/kivuidtsb";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Create each missing level; errors surface at the first call that needs the root.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0777);
    }
    return path;
  }();
  return root;
}

}  // namespace plat::posix
