#include "platform/event_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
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

// The entry as the log daemon reads it: "<priority>tag[pid]: text" (the daemon adds the time).
// Sent without waiting: a daemon that reads nothing (stopped, hung, its queue full) loses the
// entry but never holds up the caller, which may be a process on its way out. The socket is
// opened for each entry, so that a daemon started or restarted later is reached.
void SendToLog(int priority, const std::string& text) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strcpy(at.sun_path, "/dev/log");
  const char* tag = program_invocation_short_name;
  std::string entry(1, '<');
  entry += std::to_string(LOG_USER | priority);
  entry += '>';
  entry += tag != nullptr && *tag != 0 ? tag : "kiv";
  entry += '[';
  entry += std::to_string(::getpid());
  entry += "]: ";
  entry += text;
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return;
    const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    const int e = errno;
    if (connected) {
      // A stream daemon reads entries ended by a zero byte.
      ::send(s, entry.c_str(), entry.size() + (type == SOCK_STREAM ? 1 : 0),
             MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::close(s);
    if (connected || e != EPROTOTYPE) return;
  }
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
  SendToLog(PriorityOf(type), Utf16ToUtf8(text));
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
