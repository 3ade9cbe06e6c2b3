#pragma once
// POSIX back end: Windows' share modes between the handles of every process on one file.
//
// A handle records what it uses (read, write, delete: the bits of FILE_SHARE_READ, _WRITE,
// _DELETE) and what it refuses to share, as open-file-description locks on bytes far beyond
// any data: a lock on a "uses" byte for each access, on a "refuses" byte for each access not
// shared. The locks go with the descriptor, so they end with the handle or its process. An
// open conflicts when it asks for an access that a live handle refuses, or refuses an access
// that a live handle uses; the check and the recording happen under an exclusive flock of the
// file (the gate), so two opens cannot both pass. Locks are advisory: only this layer honours
// them.
#include "platform/types.h"

namespace plat::posix {

constexpr unsigned kUseRead = 1, kUseWrite = 2, kUseDelete = 4, kUseAll = 7;

// Holds the gate of the file open at fd for its lifetime. The gate is held only briefly; when
// it cannot be had within about two seconds (a flock of a program outside this layer), Held()
// is false with errno EWOULDBLOCK, which is ERROR_SHARING_VIOLATION.
class ShareGate {
 public:
  explicit ShareGate(int fd);
  ~ShareGate();
  ShareGate(const ShareGate&) = delete;
  ShareGate& operator=(const ShareGate&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

// Whether a live handle of any process conflicts with a use of `access` that shares `share`
// (both sets of kUse bits). Call with the gate held.
bool ShareConflicts(int fd, unsigned access, unsigned share);

// Records a handle's use and share mode on its own descriptor fd (readable: opened for
// reading). Call with the gate held, after ShareConflicts found none. False with errno.
bool RecordShare(int fd, bool readable, unsigned access, unsigned share);

}  // namespace plat::posix
