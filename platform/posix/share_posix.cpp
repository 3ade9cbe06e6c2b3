#include "platform/posix/share_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/errno_posix.h"

namespace plat::posix {
namespace {

// Six regions (uses read, write, delete; refuses read, write, delete). A descriptor open for
// reading takes a shared lock on a region's first byte; one open for writing only cannot, so
// it takes an exclusive lock on a free byte of the rest of the region.
constexpr off_t kRegionBase = off_t{1} << 62;
constexpr off_t kRegionSize = 1 << 16;

off_t Region(unsigned bit, bool refuses) {
  const int index = bit == kUseRead ? 0 : bit == kUseWrite ? 1 : 2;
  return kRegionBase + (index + (refuses ? 3 : 0)) * kRegionSize;
}

// Whether a descriptor other than fd's holds a lock in the region.
bool RegionHeld(int fd, off_t start) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;  // conflicts with every lock
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = kRegionSize;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // cannot tell: refuse
  return lock.l_type != F_UNLCK;
}

bool LockIn(int fd, bool readable, off_t start) {
  struct flock lock = {};
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  if (readable) {
    lock.l_type = F_RDLCK;
    lock.l_start = start;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  }
  lock.l_type = F_WRLCK;
  for (off_t at = 1; at < kRegionSize; ++at) {
    lock.l_start = start + at;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
  }
  errno = EMFILE;
  return false;
}

}  // namespace

ShareGate::ShareGate(int fd) : fd_(fd), held_(false) {
  // Opens of this layer hold the gate for a few calls only; a flock that a program outside it
  // keeps fails the call after about two seconds (EWOULDBLOCK) instead of holding it up.
  struct timespec pause = {0, 20000};
  for (long waited = 0; waited < 2000000000L; waited += pause.tv_nsec) {
    if (RetryAfterSignal(-1, ::flock, fd, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK) return;
    ::nanosleep(&pause, nullptr);
    if (pause.tv_nsec < 5000000) pause.tv_nsec *= 2;
  }
  errno = EWOULDBLOCK;
}

ShareGate::~ShareGate() {
  if (held_) ::flock(fd_, LOCK_UN);
}

bool ShareConflicts(int fd, unsigned access, unsigned share) {
  for (unsigned bit : {kUseRead, kUseWrite, kUseDelete}) {
    if ((access & bit) != 0 && RegionHeld(fd, Region(bit, true))) return true;
    if ((share & bit) == 0 && RegionHeld(fd, Region(bit, false))) return true;
  }
  return false;
}

bool RecordShare(int fd, bool readable, unsigned access, unsigned share) {
  for (unsigned bit : {kUseRead, kUseWrite, kUseDelete}) {
    if ((access & bit) != 0 && !LockIn(fd, readable, Region(bit, false))) return false;
    if ((share & bit) == 0 && !LockIn(fd, readable, Region(bit, true))) return false;
  }
  return true;
}

}  // namespace plat::posix
