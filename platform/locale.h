#pragma once
// The calling thread's locale: GetThreadLocale and SetThreadLocale with the Win32 contract.
// LOCALE_SYSTEM_DEFAULT (0x0800) names the system's default locale. POSIX keeps the value per
// thread and nothing else depends on it; a new thread starts with 0x0409.
#include "platform/types.h"

#if !defined(_WIN32)
typedef DWORD LCID;
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#endif

namespace plat {

LCID GetThreadLocale();
BOOL SetThreadLocale(LCID locale);

}  // namespace plat
