#pragma once
// The machine's time-zone rules and the conversions between UTC and local SYSTEMTIME fields.
//
// GetTimeZoneInformation: the rules of the current zone. The zone has daylight-saving rules
// when StandardDate and DaylightDate both have a month other than 0; both are then in the
// day-of-week form (wYear 0, wDay 1..5 where 5 is the last such weekday of the month,
// wDayOfWeek 0 = Sunday), DaylightDate in local standard time and StandardDate in local
// daylight time. UTC = local + Bias (+ DaylightBias in daylight time). Returns
// TIME_ZONE_ID_UNKNOWN for a zone without daylight-saving rules, else TIME_ZONE_ID_STANDARD
// or TIME_ZONE_ID_DAYLIGHT for the present moment; TIME_ZONE_ID_INVALID with the last error
// on failure. POSIX: the zone named by TZ (a file of the system's zone database, below TZDIR
// or /usr/share/zoneinfo, or a POSIX zone text), else /etc/localtime; the rules are those that
// the zone applies from now on. Read afresh on every call.
//
// TzSpecificLocalTimeToSystemTime / SystemTimeToTzSpecificLocalTime: convert with the given
// rules (the present zone when null). A local time is daylight time when it lies at or after
// the daylight start and before the standard start of its year (either, when the daylight start
// comes later in the year than the standard start). Milliseconds are carried. FALSE with
// ERROR_INVALID_PARAMETER for invalid fields, a year before 1601, or malformed rules.
#include "platform/calendar.h"
#include "platform/types.h"

#if !defined(_WIN32)
typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFFu)
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#endif

namespace plat {

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* info, const SYSTEMTIME* local,
                                     SYSTEMTIME* universal);
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* info,
                                     const SYSTEMTIME* universal, SYSTEMTIME* local);

}  // namespace plat
