#include "platform/posix/security_posix.h"

namespace plat::posix {

void ApplyInheritedAccess(const std::string& path, bool isDirectory) {
  (void)path;
  (void)isDirectory;
}

}  // namespace plat::posix
