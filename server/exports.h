#pragma once
// The library's five exports (server/exports.cpp), declared for the server's own tests. A
// client never calls them directly: it goes through the platform's class loader and
// registration tools.
#include "platform/unknown.h"

#if defined(_WIN32)
#define KIV_EXPORT_API STDAPICALLTYPE
#else
#define KIV_EXPORT_API
#endif

extern "C" {
HRESULT KIV_EXPORT_API DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT KIV_EXPORT_API DllCanUnloadNow();
HRESULT KIV_EXPORT_API DllRegisterServer();
HRESULT KIV_EXPORT_API DllUnregisterServer();
HRESULT KIV_EXPORT_API DllInstall(BOOL install, LPCWSTR commandLine);
}
