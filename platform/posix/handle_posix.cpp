/*
 * Closes a handle by offering it to the registered closers in order of registration until one
 * returns true; one mutex guards their table and count.
 */
#include <mutex>

#include "platform/fault.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

constexpr int kMaxClosers = 8;
// Built on first use, so a static initialiser in another file can already lock it.
std::mutex& ClosersMutex() {
  static std::mutex m;
  return m;
}
HandleCloser closers[kMaxClosers];
int closerCount = 0;

}  // namespace

void RegisterHandleCloser(HandleCloser closer) {
  std::lock_guard<std::mutex> guard(ClosersMutex());
  for (int i = 0; i < closerCount; ++i) {
    if (closers[i] == closer) return;
  }
  if (closerCount < kMaxClosers) closers[closerCount++] = closer;
}

}  // namespace posix

BOOL CloseHandle(HANDLE handle) {
  if (fault::Fire("CloseHandle")) return FALSE;
  if (handle == INVALID_HANDLE_VALUE) return TRUE;  // the process's pseudo-handle: nothing to do
  if (handle != nullptr) {
    int count;
    // Closers run from this copy after the mutex is released, so one may itself call CloseHandle
    // without deadlock.
    posix::HandleCloser local[posix::kMaxClosers];
    {
      std::lock_guard<std::mutex> guard(posix::ClosersMutex());
      count = posix::closerCount;
      for (int i = 0; i < count; ++i) local[i] = posix::closers[i];
    }
    for (int i = 0; i < count; ++i) {
      if (local[i](handle)) return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace plat
