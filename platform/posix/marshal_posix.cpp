/*
 * Answers the proxy and marshalling entry points without marshalling anything: the registration
 * and unload calls report success, while the calls that would yield an object or stream fail.
 */
#include "platform/marshal.h"

namespace plat {

HRESULT NdrDllGetClassObject(REFCLSID, REFIID, void** object, const void*, const CLSID*,
                             void*) {
  // A caller that ignores the result finds null here, not an uninitialised pointer.
  if (object != nullptr) *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT NdrDllCanUnloadNow(void*) { return S_OK; }
HRESULT NdrDllRegisterProxy(HMODULE, const void*, const CLSID*) { return S_OK; }
HRESULT NdrDllUnregisterProxy(HMODULE, const void*, const CLSID*) { return S_OK; }

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID, IUnknown*, void** stream) {
  if (stream != nullptr) *stream = nullptr;
  return E_NOTIMPL;
}

HRESULT CoGetInterfaceAndReleaseStream(void*, REFIID, void** object) {
  if (object != nullptr) *object = nullptr;
  return E_NOTIMPL;
}

}  // namespace plat
