/*
 * Keeps one locale per thread; setting it affects only the calling thread.
 */
#include "platform/locale.h"

namespace plat {
namespace {
thread_local LCID threadLocale = 0x0409;
}  // namespace

LCID GetThreadLocale() { return threadLocale; }

BOOL SetThreadLocale(LCID locale) {
  threadLocale = locale;
  return TRUE;
}

}  // namespace plat
