// The marshalling runtime's header declares its tables in the C form of the interfaces.
#define CINTERFACE
#include "platform/win/windows_support.h"
#include "platform/marshal.h"

namespace plat {
namespace {
// `proxyFiles` must be an array of ProxyFileInfo pointers. The const_cast drops const from the
// array alone, as the runtime's signature requires; the entries stay const.
const ProxyFileInfo** Files(const void* proxyFiles) {
  return const_cast<const ProxyFileInfo**>(static_cast<const ProxyFileInfo* const*>(proxyFiles));
}
}  // namespace

// `factory` must be a CStdPSFactoryBuffer. The runtime keeps its state there, so
// NdrDllCanUnloadNow must get the same object.
HRESULT NdrDllGetClassObject(REFCLSID clsid, REFIID iid, void** object, const void* proxyFiles,
                             const CLSID* proxyClsid, void* factory) {
  return ::NdrDllGetClassObject(clsid, iid, object, Files(proxyFiles), proxyClsid,
                                static_cast<CStdPSFactoryBuffer*>(factory));
}

HRESULT NdrDllCanUnloadNow(void* factory) {
  return ::NdrDllCanUnloadNow(static_cast<CStdPSFactoryBuffer*>(factory));
}

HRESULT NdrDllRegisterProxy(HMODULE module, const void* proxyFiles, const CLSID* proxyClsid) {
  return ::NdrDllRegisterProxy(module, Files(proxyFiles), proxyClsid);
}

HRESULT NdrDllUnregisterProxy(HMODULE module, const void* proxyFiles, const CLSID* proxyClsid) {
  return ::NdrDllUnregisterProxy(module, Files(proxyFiles), proxyClsid);
}

// The stream carries the marshalled reference to another thread, which passes it to
// CoGetInterfaceAndReleaseStream.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, void** stream) {
  return ::CoMarshalInterThreadInterfaceInStream(iid, object,
                                                 reinterpret_cast<IStream**>(stream));
}

// Uses up the stream: the caller must not release or use it afterwards.
HRESULT CoGetInterfaceAndReleaseStream(void* stream, REFIID iid, void** object) {
  return ::CoGetInterfaceAndReleaseStream(static_cast<IStream*>(stream), iid, object);
}

}  // namespace plat
