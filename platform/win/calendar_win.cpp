/*
 * Converts between DATE values and SYSTEMTIME fields through the Windows calls.
 */
#include "platform/calendar.h"

#include "platform/win/windows_support.h"

namespace plat {

int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* systemTime) {
  return ::VariantTimeToSystemTime(vtime, systemTime);
}

int SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* vtime) {
  // The Windows call takes a non-const pointer, so it gets a copy.
  SYSTEMTIME copy = *systemTime;
  return ::SystemTimeToVariantTime(&copy, vtime);
}

}  // namespace plat
