/*
 * Hands each event given to TapEventLog to one process-wide callback, its strings joined by
 * spaces.
 */
#include "platform/event_log.h"

#include <mutex>
#include <string>

namespace plat {
namespace {

std::mutex tapLock;
EventLogTap tapCall = nullptr;
void* tapContext = nullptr;

}  // namespace

void SetEventLogTap(EventLogTap tap, void* context) {
  std::lock_guard<std::mutex> guard(tapLock);
  tapCall = tap;
  tapContext = context;
}

void TapEventLog(const char16_t* source, WORD type, WORD numStrings, const char16_t** strings) {
  // Held during the callback, so a replaced tap is no longer running once SetEventLogTap returns;
  // a tap must not call either function.
  std::lock_guard<std::mutex> guard(tapLock);
  if (tapCall == nullptr) return;
  std::u16string text;
  for (WORD i = 0; i < numStrings; ++i) {
    if (i > 0) text += u' ';
    if (strings != nullptr && strings[i] != nullptr) text += strings[i];
  }
  tapCall(tapContext, source != nullptr ? source : u"", type, text.c_str());
}

}  // namespace plat
