#pragma once
// The system's log, for what a library has nobody to tell (a failure at its end, when no call
// is left to return it): RegisterEventSourceW, ReportEventW and DeregisterEventSource with the
// Win32 contracts.
//
// Windows: thin forwards to the event log (the application log of the local machine).
// POSIX: syslog, facility LOG_USER; an event source is the tag written before each entry's
// text ("source: text"), the type gives the priority (EVENTLOG_ERROR_TYPE LOG_ERR,
// EVENTLOG_WARNING_TYPE LOG_WARNING, else LOG_INFO), the strings are joined by spaces, and the
// category, event identifier, user and raw data are not kept. A machine without a log daemon
// drops the entry, as syslog does; ReportEventW still succeeds. The entry is sent to /dev/log
// without waiting: a log daemon that reads nothing loses it but never holds the caller up.
//
// Tests see the entries through a tap (SetEventLogTap) as well; fault point "ReportEventW".
#include "platform/security.h"
#include "platform/types.h"

#if !defined(_WIN32)
#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#endif

namespace plat {

// A handle for ReportEventW; null with the last error set when it cannot be had. `server`
// must be null (the local machine).
HANDLE RegisterEventSourceW(const char16_t* server, const char16_t* source);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                  WORD numStrings, DWORD dataSize, const char16_t** strings, void* rawData);
BOOL DeregisterEventSource(HANDLE eventLog);

// Called with every entry that ReportEventW hands to the log (its source, type and the strings
// joined by spaces), on the reporting thread; null stops it. For tests.
using EventLogTap = void (*)(void* context, const char16_t* source, WORD type,
                             const char16_t* text);
void SetEventLogTap(EventLogTap tap, void* context);
// The tap's call, for the back ends.
void TapEventLog(const char16_t* source, WORD type, WORD numStrings, const char16_t** strings);

}  // namespace plat
