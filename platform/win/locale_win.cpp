/*
 * Reads and sets the locale of the calling thread, not the process.
 */
#include "platform/win/windows_support.h"
#include "platform/locale.h"

namespace plat {

LCID GetThreadLocale() { return ::GetThreadLocale(); }
BOOL SetThreadLocale(LCID locale) { return ::SetThreadLocale(locale); }

}  // namespace plat
