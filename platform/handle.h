#pragma once
// CloseHandle with the Win32 contract: closes a handle from a platform call; a null, invalid
// or already closed handle fails with ERROR_INVALID_HANDLE. INVALID_HANDLE_VALUE is the
// process's pseudo-handle (GetCurrentProcess): closing it succeeds and does nothing.
// POSIX: each kind of handle registers its own close routine (platform/posix/handles_posix.h).
//
// UniqueHandle: the one owner of a kernel or file handle. Null (what the kernel object calls
// fail with) and INVALID_HANDLE_VALUE (what CreateFileW fails with) both mean empty. A held
// handle is closed exactly once: when the holder goes, at Reset, or at Close, which gives the
// close's own result for files whose data must be complete.
#include "platform/types.h"

namespace plat {

BOOL CloseHandle(HANDLE handle);

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  // Gives the handle up unclosed; the holder is empty after.
  HANDLE Release() {
    const HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes a held handle, then holds `h`.
  void Reset(HANDLE h = nullptr) {
    Close();
    h_ = h;
  }
  // Closes a held handle; the holder is empty after. False only when CloseHandle failed.
  bool Close() {
    const HANDLE h = Release();
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
    return CloseHandle(h) != FALSE;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace plat
