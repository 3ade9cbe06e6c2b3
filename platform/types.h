#pragma once
// The Win32 vocabulary that every layer above platform/ speaks: HRESULT, DWORD, BOOL, DATE,
// HANDLE, the result and error codes, HRESULT_FROM_WIN32, SUCCEEDED and FAILED.
//
// On Windows these are the system's own definitions; on POSIX the same names, values and sizes
// are defined by platform/posix/win32_defs.h. Code above platform/ includes this header, never
// an operating-system header.
#if defined(_WIN32)
#include "platform/win/windows_support.h"
#else
#include "platform/posix/win32_defs.h"
#endif

#include <cstdint>

static_assert(sizeof(HRESULT) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(DATE) == 8 && sizeof(LONGLONG) == 8 && sizeof(WORD) == 2);
#if defined(_WIN32)
static_assert(sizeof(wchar_t) == sizeof(char16_t), "WCHAR and char16_t share one layout");
#endif
