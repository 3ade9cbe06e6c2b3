#include "kivuid/server_library.h"

#include "kivuid/result_text.h"
#include "platform/console.h"
#include "platform/last_error.h"
#include "platform/module.h"

namespace kiv::cli {

namespace {

#if defined(_WIN32)
#define KIV_ENTRY_API STDAPICALLTYPE
#else
#define KIV_ENTRY_API
#endif
typedef HRESULT(KIV_ENTRY_API* RegisterFn)();
typedef HRESULT(KIV_ENTRY_API* InstallFn)(BOOL install, LPCWSTR commandLine);

// A library loaded by LoadLibraryExW, freed with the object.
class CLoadedLibrary : public CServerLibrary {
 public:
  explicit CLoadedLibrary(HMODULE module) : module_(module) {}
  // The module is never null here, since OpenServerLibrary tests it before building the object.
  ~CLoadedLibrary() override { plat::FreeLibrary(module_); }
  CLoadedLibrary(const CLoadedLibrary&) = delete;
  CLoadedLibrary& operator=(const CLoadedLibrary&) = delete;

  HRESULT Register(bool perUser) override {
    return perUser ? Install(TRUE) : Call("DllRegisterServer");
  }
  HRESULT Unregister(bool perUser) override {
    return perUser ? Install(FALSE) : Call("DllUnregisterServer");
  }

 private:
  HRESULT Call(const char* name) {
    const auto entry = plat::GetProcAddressAs<RegisterFn>(module_, name);
    return entry == nullptr ? plat::HResultFromLastError() : entry();
  }
  HRESULT Install(BOOL install) {
    const auto entry = plat::GetProcAddressAs<InstallFn>(module_, "DllInstall");
    if (entry == nullptr) return plat::HResultFromLastError();
    static const char16_t kUser[] = u"user";
    return entry(install, reinterpret_cast<LPCWSTR>(kUser));
  }

  HMODULE module_;
};

}  // namespace

HRESULT OpenServerLibrary(const std::u16string& path, std::unique_ptr<CServerLibrary>& library) {
  library.reset();
  // POSIX loads shared objects by their POSIX path; Windows takes the path as it is.
  const std::u16string file = plat::HostPath(path);
  HMODULE module = plat::LoadLibraryExW(file.c_str(), nullptr, 0);
  if (module == nullptr) return plat::HResultFromLastError();
  library = std::make_unique<CLoadedLibrary>(module);
  return S_OK;
}

const char16_t* ServerLibraryFileName() {
#if defined(_WIN32)
  return u"KivUidTsbIf64.dll";
#else
  return u"libKivUidTsbIf64.so";
#endif
}

}  // namespace kiv::cli
