// A client program as a client developer writes one, from the installed headers and the
// support library only: it registers the installed component, creates the shared object
// through the class loader, adds a record and reads it back, then removes the registration.
// Exit status 0 when every step gave what it must; each failure names its step.
#include <cstdio>
#include <string>

#include "platform/automation.h"
#include "platform/class_loader.h"
#include "platform/com.h"
#include "platform/module.h"
#include "server/ikiv_uid_tsb.h"
#include "server/ikiv_uid_tsb_bulk.h"

namespace {

int Fail(const char* step, HRESULT hr) {
  std::fprintf(stderr, "installed client: %s failed: 0x%08lX\n", step,
               static_cast<unsigned long>(hr));
  return 1;
}

HRESULT CallEntry(HMODULE library, const char* name) {
  using Entry = HRESULT (*)();
  const Entry entry = plat::GetProcAddressAs<Entry>(library, name);
  return entry != nullptr ? entry() : E_NOINTERFACE;
}

}  // namespace

int main() {
  const std::string path = KIV_SERVER_LIBRARY;
  const std::u16string widePath(path.begin(), path.end());  // the build's paths are ASCII
  HMODULE library = plat::LoadLibraryExW(widePath.c_str(), nullptr, 0);
  if (library == nullptr) return Fail("loading the installed component", E_FAIL);
  if (HRESULT hr = CallEntry(library, "DllRegisterServer"); FAILED(hr)) {
    return Fail("DllRegisterServer", hr);
  }
  if (HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr)) {
    return Fail("CoInitializeEx", hr);
  }
  IKivUidTsb* store = nullptr;
  if (HRESULT hr = plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IKivUidTsb, reinterpret_cast<void**>(&store));
      FAILED(hr)) {
    return Fail("CoCreateInstance", hr);
  }
  BSTR name = plat::SysAllocString(u"installed client");
  LONGLONG id = 0;
  HRESULT hr = store->AddUid(0, 7, name, 45000.25, 45000.5, &id);
  plat::SysFreeString(name);
  if (hr != S_OK || id <= 0) return Fail("AddUid", hr);
  LONG kind = 0;
  BSTR back = nullptr;
  DATE time1 = 0, time2 = 0;
  hr = store->GetUidInfo(id, &kind, &back, &time1, &time2);
  const bool same = hr == S_OK && kind == 7 && back != nullptr &&
                    std::u16string(back) == u"installed client" && time1 == 45000.25;
  plat::SysFreeString(back);  // made by the component, freed by the client
  if (!same) return Fail("GetUidInfo giving the record back", hr);
  // The bulk interface of the same object finds the record by its key.
  IKivUidTsbBulk* bulk = nullptr;
  hr = store->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&bulk));
  if (FAILED(hr)) return Fail("QueryInterface for IKivUidTsbBulk", hr);
  SAFEARRAYBOUND one = {1, 0};
  SAFEARRAY* kinds = plat::SafeArrayCreate(VT_I4, 1, &one);
  SAFEARRAY* names = plat::SafeArrayCreate(VT_BSTR, 1, &one);
  SAFEARRAY* times = plat::SafeArrayCreate(VT_DATE, 1, &one);
  void* data = nullptr;
  if (SUCCEEDED(plat::SafeArrayAccessData(kinds, &data))) {
    *static_cast<LONG*>(data) = 7;
    plat::SafeArrayUnaccessData(kinds);
  }
  if (SUCCEEDED(plat::SafeArrayAccessData(names, &data))) {
    *static_cast<BSTR*>(data) = plat::SysAllocString(u"installed client");
    plat::SafeArrayUnaccessData(names);
  }
  if (SUCCEEDED(plat::SafeArrayAccessData(times, &data))) {
    *static_cast<DATE*>(data) = 45000.25;
    plat::SafeArrayUnaccessData(times);
  }
  SAFEARRAY* ids = nullptr;
  SAFEARRAY* results = nullptr;
  hr = bulk->FindUids(kinds, names, times, &ids, &results);
  ULONGLONG found = 0;
  if (hr == S_OK && SUCCEEDED(plat::SafeArrayAccessData(ids, &data))) {
    found = *static_cast<ULONGLONG*>(data);
    plat::SafeArrayUnaccessData(ids);
  }
  for (SAFEARRAY* a : {kinds, names, times, ids, results}) plat::SafeArrayDestroy(a);
  bulk->Release();
  if (found != static_cast<ULONGLONG>(id)) return Fail("FindUids finding the record", hr);
  store->Release();
  plat::CoUninitialize();
  if (HRESULT r = CallEntry(library, "DllUnregisterServer"); FAILED(r)) {
    return Fail("DllUnregisterServer", r);
  }
  plat::FreeLibrary(library);
  std::printf("installed client: record %lld added and read back through the installed component\n",
              static_cast<long long>(id));
  return 0;
}
