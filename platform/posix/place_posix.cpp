/*
 * Tries an atomic no-replace rename first, and falls back to a lookup and plain rename.
 */
#include "platform/posix/place_posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace plat::posix {

int PlaceWithoutReplacing(int fromAt, const char* from, int toAt, const char* to) {
  if (::renameat2(fromAt, from, toAt, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  // Links are not followed, so even a dangling symlink at `to` gives EEXIST.
  if (::fstatat(toAt, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(fromAt, from, toAt, to) == 0 ? 0 : errno;
}

}  // namespace plat::posix
