#pragma once
// The one header that includes the system's headers on Windows. Every file of the Windows back
// end, and on Windows platform/types.h, platform/security.h and platform/shell.h, include this
// one; no other file includes a system header of its own.
#if !defined(_WIN32)
#error "windows_support.h is for the Windows build only"
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <process.h>
#if defined(CINTERFACE)
// The marshalling runtime declares its tables in the C form of the interfaces only.
#include <rpcproxy.h>
#endif
#include <shellapi.h>
#include <shlobj.h>
#include <winver.h>

#include <string>

namespace plat::win {

// char16_t and wchar_t have one size and layout on Windows: the logic's text goes to the wide
// calls as it is.
inline const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* W(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline const char16_t* U(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
inline char16_t* U(wchar_t* text) { return reinterpret_cast<char16_t*>(text); }

}  // namespace plat::win
