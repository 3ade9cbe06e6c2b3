/*
 * Passes on the system's identifier of the calling thread.
 */
#include "platform/win/windows_support.h"
#include "platform/thread_id.h"

namespace plat {

DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace plat
