/*
 * Forwards the time zone query and the two conversions between local and universal time to the
 * system, each behind a fault point of its own name.
 */
#include "platform/time_zone.h"

#include "platform/fault.h"
#include "platform/win/windows_support.h"

namespace plat {

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  // TIME_ZONE_ID_INVALID is the failure value; 0 is TIME_ZONE_ID_UNKNOWN, which is a success.
  if (fault::Fire("GetTimeZoneInformation")) return TIME_ZONE_ID_INVALID;
  return ::GetTimeZoneInformation(info);
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* info, const SYSTEMTIME* local,
                                     SYSTEMTIME* universal) {
  if (fault::Fire("TzSpecificLocalTimeToSystemTime")) return FALSE;
  // A null info makes the system use the currently active time zone.
  return ::TzSpecificLocalTimeToSystemTime(info, local, universal);
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* info,
                                     const SYSTEMTIME* universal, SYSTEMTIME* local) {
  if (fault::Fire("SystemTimeToTzSpecificLocalTime")) return FALSE;
  return ::SystemTimeToTzSpecificLocalTime(info, universal, local);
}

}  // namespace plat
