/*
 * Fills the caller's SYSTEMTIME with the current UTC time from Windows.
 */
#include "platform/win/windows_support.h"
#include "platform/clock.h"

namespace plat {

void GetSystemTime(SYSTEMTIME* systemTime) { ::GetSystemTime(systemTime); }

}  // namespace plat
