#pragma once
// The marshalling runtime's entry points for a library that carries the proxy and stub of its
// interfaces (NdrDllGetClassObject, NdrDllCanUnloadNow, NdrDllRegisterProxy,
// NdrDllUnregisterProxy). `proxyFiles` and `factory` are the tables that the IDL compiler
// generated for the library; this layer passes them on without looking at them.
// Windows: rpcrt4 itself. POSIX has no marshalling between apartments or processes: there is
// no marshalling class (CLASS_E_CLASSNOTAVAILABLE), the runtime never keeps a library loaded
// (S_OK), and registering or removing it writes nothing (S_OK).
#include "platform/module.h"
#include "platform/unknown.h"

namespace plat {

HRESULT NdrDllGetClassObject(REFCLSID clsid, REFIID iid, void** object, const void* proxyFiles,
                             const CLSID* proxyClsid, void* factory);
HRESULT NdrDllCanUnloadNow(void* factory);
HRESULT NdrDllRegisterProxy(HMODULE module, const void* proxyFiles, const CLSID* proxyClsid);
HRESULT NdrDllUnregisterProxy(HMODULE module, const void* proxyFiles, const CLSID* proxyClsid);

// Handing an interface pointer to a thread of another apartment: the stream (an IStream*,
// opaque here) carries the marshalled pointer; the receiving thread gets a proxy from it and
// the stream is released. POSIX: E_NOTIMPL (a pointer is used directly on any thread).
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, void** stream);
HRESULT CoGetInterfaceAndReleaseStream(void* stream, REFIID iid, void** object);

}  // namespace plat
