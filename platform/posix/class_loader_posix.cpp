// POSIX back end of the class loader: the registry names the library, the module calls load
// it, and a process-wide table keeps each library loaded until its DllCanUnloadNow lets it go.
#include "platform/class_loader.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/module.h"
#include "platform/registry.h"

extern "C" const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000,
                                          {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace plat {
namespace {

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadNowFn)();

struct Library {
  HMODULE module = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
};

// Guards the table; held across the calls into a library, so that no library is unloaded
// while one of its entry points runs from here. The entry points never call back into the
// loader.
std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::u16string, Library>& Table() {
  static std::map<std::u16string, Library> table;
  return table;
}

std::u16string GuidText(REFCLSID g) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string s = u"{";
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s += kHex[(v >> (4 * i)) & 15];
  };
  put(g.Data1, 8);
  s += u'-';
  put(g.Data2, 4);
  s += u'-';
  put(g.Data3, 4);
  s += u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) s += u'-';
    put(g.Data4[i], 2);
  }
  return s + u"}";
}

// The registered library of the class (HKCR: per user first), or empty.
std::u16string ServerPath(REFCLSID clsid) {
  const std::u16string key = u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32";
  ScopedKey k;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, k.Receive()) != ERROR_SUCCESS) {
    return std::u16string();
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k.Get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(char16_t)) {
    return std::u16string();
  }
  std::u16string path(size / sizeof(char16_t), u'\0');
  if (RegQueryValueExW(k.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path.data()),
                       &size) != ERROR_SUCCESS) {
    return std::u16string();
  }
  path.resize(size / sizeof(char16_t));
  while (!path.empty() && path.back() == 0) path.pop_back();
  return path;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  const std::u16string path = ServerPath(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  std::lock_guard<std::mutex> hold(TableLock());
  auto it = Table().find(path);
  if (it == Table().end()) {
    Library lib;
    lib.module = LoadLibraryExW(path.c_str(), nullptr, 0);
    if (lib.module == nullptr) return CO_E_DLLNOTFOUND;
    lib.getClassObject = GetProcAddressAs<GetClassObjectFn>(lib.module, "DllGetClassObject");
    lib.canUnloadNow = GetProcAddressAs<CanUnloadNowFn>(lib.module, "DllCanUnloadNow");
    if (lib.getClassObject == nullptr) {
      FreeLibrary(lib.module);
      return CO_E_ERRORINDLL;
    }
    it = Table().emplace(path, lib).first;
  }
  const HRESULT hr = it->second.getClassObject(clsid, iid, object);
  if (SUCCEEDED(hr) && *object == nullptr) return CO_E_ERRORINDLL;  // success without an object
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  factory->Release();
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> hold(TableLock());
  for (auto it = Table().begin(); it != Table().end();) {
    const Library& lib = it->second;
    if (lib.canUnloadNow != nullptr && lib.canUnloadNow() == S_OK) {
      FreeLibrary(lib.module);
      it = Table().erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace plat
