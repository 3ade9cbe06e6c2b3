/*
 * Forwards class-object lookup, object creation and library unloading to COM.
 */
#include "platform/win/windows_support.h"
#include "platform/class_loader.h"

namespace plat {

// `serverInfo` is untyped in the signature but is cast without a check, so it must be null or
// point to a COSERVERINFO.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                         void** object) {
  return ::CoGetClassObject(clsid, context, static_cast<COSERVERINFO*>(serverInfo), iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  return ::CoCreateInstance(clsid, outer, context, iid, object);
}

void CoFreeUnusedLibraries() { ::CoFreeUnusedLibraries(); }

}  // namespace plat
