#pragma once
// POSIX back end: the one place where errno values become Win32 errors, the one retry of calls
// that a signal interrupted, and the scope-bound holder of a descriptor.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/types.h"

namespace plat::posix {

// The Win32 error for errno value e. ENOENT is ERROR_FILE_NOT_FOUND when the object's parent
// directory exists and ERROR_PATH_NOT_FOUND otherwise (as Windows reports a missing file and
// a missing folder); without a path it is ERROR_FILE_NOT_FOUND.
DWORD Win32ErrorFromErrno(int e, const std::string& path = std::string());

// Sets the last error from e (see Win32ErrorFromErrno); always returns FALSE.
BOOL FailFromErrno(int e, const std::string& path = std::string());

// Calls call(args...) until it returns something other than fail or fails with an errno other
// than EINTR; returns the last result, errno intact.
template <typename Result, typename Call, typename... Args>
Result RetryAfterSignal(const Result& fail, const Call& call, const Args&... args) {
  Result result;
  do {
    errno = 0;
    result = call(args...);
  } while (result == fail && errno == EINTR);
  return result;
}

// Owns one descriptor (-1: none) and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errno is kept) and holds fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);  // never retried: the descriptor is released even when interrupted
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace plat::posix
