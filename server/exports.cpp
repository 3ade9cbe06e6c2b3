// The library's five exports. Each first gives the marshalling runtime (the proxy and stub
// of IKivUidTsb, class IID_IKivUidTsb) its turn, then the module's object map.
#include "server/exports.h"

#include "platform/marshal.h"
#include "server/ikiv_uid_tsb.h"
#include "server/module.h"
#include "server/proxy_tables.h"
#include "server/registration.h"

#if defined(_WIN32)
#define KIV_EXPORT extern "C"
#else
#define KIV_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#define KIV_API KIV_EXPORT_API

using kiv::Module;

namespace {
HRESULT RegisterProxy() {
  return plat::NdrDllRegisterProxy(Module().Instance(), KivProxyFileList(), &IID_IKivUidTsb);
}
HRESULT UnregisterProxy() {
  return plat::NdrDllUnregisterProxy(Module().Instance(), KivProxyFileList(), &IID_IKivUidTsb);
}
}  // namespace

KIV_EXPORT HRESULT KIV_API DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  // The marshalling runtime writes through `object` before it looks at the class.
  if (object == nullptr) return E_POINTER;
  if (plat::NdrDllGetClassObject(clsid, iid, object, KivProxyFileList(), &IID_IKivUidTsb,
                                 KivProxyFactory()) == S_OK) {
    return S_OK;
  }
  return kiv::ObjectMap().GetClassObject(clsid, iid, object);
}

KIV_EXPORT HRESULT KIV_API DllCanUnloadNow() {
  const HRESULT hr = plat::NdrDllCanUnloadNow(KivProxyFactory());
  if (hr != S_OK) return hr;
  return Module().GetLockCount() == 0 ? S_OK : S_FALSE;
}

KIV_EXPORT HRESULT KIV_API DllRegisterServer() {
  const HRESULT hr = kiv::RegisterServerSteps();
  if (FAILED(hr)) return hr;
  return RegisterProxy();
}

KIV_EXPORT HRESULT KIV_API DllUnregisterServer() {
  const HRESULT hr = kiv::UnregisterServerSteps();
  if (FAILED(hr)) return hr;
  // Registered once more and then removed, so that the marshalling class ends absent even
  // where it never was registered.
  const HRESULT again = RegisterProxy();
  if (FAILED(again)) return again;
  return UnregisterProxy();
}

KIV_EXPORT HRESULT KIV_API DllInstall(BOOL install, LPCWSTR commandLine) {
  if (kiv::IsPerUserCommand(reinterpret_cast<const char16_t*>(commandLine))) {
    kiv::SetPerUserRegistration(true);
  }
  if (!install) return DllUnregisterServer();
  const HRESULT hr = DllRegisterServer();
  if (FAILED(hr)) DllUnregisterServer();
  return hr;
}
