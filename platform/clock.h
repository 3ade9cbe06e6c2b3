#pragma once
// GetSystemTime with the Win32 contract: the current time in UTC, to the millisecond.
// POSIX: the real-time clock.
#include "platform/calendar.h"

namespace plat {

void GetSystemTime(SYSTEMTIME* systemTime);

}  // namespace plat
