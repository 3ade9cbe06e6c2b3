#include "platform/event_log.h"

#include <syslog.h>

#include <new>
#include <string>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace plat {
namespace {

// What a handle of RegisterEventSourceW stands for.
struct EventSource {
  static constexpr unsigned kMagic = 0x4B45564Cu;  // "KEVL"
  unsigned magic = kMagic;
  std::u16string name;
};

EventSource* SourceOf(HANDLE h) {
  auto* s = static_cast<EventSource*>(h);
  return s != nullptr && s->magic == EventSource::kMagic ? s : nullptr;
}

int PriorityOf(WORD type) {
  if (type == EVENTLOG_ERROR_TYPE) return LOG_ERR;
  if (type == EVENTLOG_WARNING_TYPE) return LOG_WARNING;
  return LOG_INFO;
}

}  // namespace

HANDLE RegisterEventSourceW(const char16_t* server, const char16_t* source) {
  if (server != nullptr && *server != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new (std::nothrow) EventSource();
  if (s == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (source != nullptr) s->name = source;
  return s;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD /*category*/, DWORD /*eventId*/,
                  PSID /*user*/, WORD numStrings, DWORD /*dataSize*/, const char16_t** strings,
                  void* /*rawData*/) {
  EventSource* s = SourceOf(eventLog);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (numStrings > 0 && strings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fault::Fire("ReportEventW")) return FALSE;
  std::u16string text = s->name + u":";
  for (WORD i = 0; i < numStrings; ++i) {
    text += u' ';
    if (strings[i] != nullptr) text += strings[i];
  }
  ::syslog(LOG_USER | PriorityOf(type), "%s", Utf16ToUtf8(text).c_str());
  TapEventLog(s->name.c_str(), type, numStrings, strings);
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  EventSource* s = SourceOf(eventLog);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  s->magic = 0;
  delete s;
  return TRUE;
}

}  // namespace plat
