/*
 * Keeps the last error per thread, so one thread's failure never overwrites another's.
 */
#include "platform/last_error.h"

namespace plat {
namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

}  // namespace plat
