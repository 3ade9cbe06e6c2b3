/*
 * Forwards event-source calls to the system. A report passes a fault point first and reaches the
 * tap only after the system has accepted it.
 */
#include "platform/win/windows_support.h"
#include "platform/event_log.h"

#include <vector>

#include "platform/fault.h"

namespace plat {

using win::W;

HANDLE RegisterEventSourceW(const char16_t* server, const char16_t* source) {
  return ::RegisterEventSourceW(W(server), W(source));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                  WORD numStrings, DWORD dataSize, const char16_t** strings, void* rawData) {
  if (fault::Fire("ReportEventW")) return FALSE;
  // Holds recast pointers, not copies, so the caller's strings must stay alive through the call.
  std::vector<LPCWSTR> wide(numStrings);
  for (WORD i = 0; i < numStrings; ++i) wide[i] = W(strings[i]);
  // With no strings the system gets a null array instead of an empty vector's data pointer.
  if (!::ReportEventW(eventLog, type, category, eventId, user, numStrings, dataSize,
                      numStrings > 0 ? wide.data() : nullptr, rawData)) {
    return FALSE;
  }
  // The source's name is not kept by the handle: the tap sees it empty.
  TapEventLog(u"", type, numStrings, strings);
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) { return ::DeregisterEventSource(eventLog); }

}  // namespace plat
