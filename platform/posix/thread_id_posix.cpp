#include "platform/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

DWORD GetCurrentThreadId() {
  // The kernel's thread id: machine-wide unique among live threads, like a Windows thread id.
  thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
  return id;
}

}  // namespace plat
