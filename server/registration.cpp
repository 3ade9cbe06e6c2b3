#include "server/registration.h"

#include <atomic>
#include <vector>

#include "platform/locale.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/text.h"
#include "server/module.h"
#include "server/registrar.h"
#include "server/registry_scripts.h"

namespace kiv {
namespace {

std::atomic<bool> perUser{false};

// Sets the thread's locale to the system default for its scope and gives the old one back.
class SystemLocaleScope {
 public:
  SystemLocaleScope() : saved_(plat::GetThreadLocale()) {
    plat::SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  }
  ~SystemLocaleScope() { plat::SetThreadLocale(saved_); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID saved_;
};

HRESULT ModulePath(std::u16string* path) {
  std::u16string buf(1024, u'\0');
  for (;;) {
    const DWORD n = plat::GetModuleFileNameW(Module().Instance(), buf.data(),
                                             static_cast<DWORD>(buf.size()));
    if (n == 0) return plat::HResultFromLastError();
    if (n < buf.size()) {
      buf.resize(n);
      *path = buf;
      return S_OK;
    }
    buf.resize(buf.size() * 2);
  }
}

HRESULT ApplyScript(int id, bool doRegister, bool withModule) {
  std::u16string script;
  HRESULT hr = LoadRegistryScript(id, &script);
  if (FAILED(hr)) return hr;
  std::vector<RegReplacement> replacements;
  Module().AddCommonReplacements(&replacements);
  if (withModule) {
    std::u16string path;
    hr = ModulePath(&path);
    if (FAILED(hr)) return hr;
    replacements.push_back({u"MODULE", path});
    // The folder that holds the library, for the type library's HELPDIR.
    const size_t cut = path.find_last_of(u"\\/");
    replacements.push_back({u"MODULEDIR", cut == std::u16string::npos ? path : path.substr(0, cut)});
  }
  return ApplyRegistryScript(script, replacements, doRegister, PerUserRegistration());
}

}  // namespace

HRESULT LoadRegistryScript(int id, std::u16string* script) {
#if defined(_WIN32)
  std::string bytes;
  if (!plat::LoadResourceBytes(Module().Instance(), u"REGISTRY", static_cast<WORD>(id), &bytes)) {
    return plat::HResultFromLastError();
  }
#else
  std::string bytes;
  if (id == CKivUidTsbIfModule::kAppScriptId) {
    bytes = kApplicationScript;
  } else if (id == kClassScriptId) {
    bytes = kClassScript;
  } else if (id == kProgIdScriptId) {
    bytes = kProgIdScript;
  } else {
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
  }
#endif
  *script = plat::Utf8ToUtf16(bytes);
  return S_OK;
}

HRESULT UpdateClassScript(bool doRegister) {
  // The class has no component categories to register or remove. Its programmatic
  // identifiers (107) go below the class key that 106 makes, so they come after it and are
  // removed before it.
  if (doRegister) {
    const HRESULT hr = ApplyScript(kClassScriptId, /*doRegister=*/true, /*withModule=*/true);
    if (FAILED(hr)) return hr;
    return ApplyScript(kProgIdScriptId, /*doRegister=*/true, /*withModule=*/false);
  }
  const HRESULT hr = ApplyScript(kProgIdScriptId, /*doRegister=*/false, /*withModule=*/false);
  if (FAILED(hr)) return hr;
  return ApplyScript(kClassScriptId, /*doRegister=*/false, /*withModule=*/true);
}

HRESULT UpdateTypeLibraryScript(bool doRegister) {
#if defined(_WIN32)
  return ApplyScript(kTypeLibraryScriptId, doRegister, /*withModule=*/true);
#else
  (void)doRegister;  // no type library off Windows
  return S_OK;
#endif
}

HRESULT RegisterServerSteps() {
  SystemLocaleScope locale;
  HRESULT hr = ApplyScript(CKivUidTsbIfModule::kAppScriptId, /*doRegister=*/true,
                           /*withModule=*/false);
  if (FAILED(hr)) return hr;
  hr = ObjectMap().UpdateClassRegistry(/*doRegister=*/true);
  if (FAILED(hr)) return hr;
  return UpdateTypeLibraryScript(/*doRegister=*/true);
}

HRESULT UnregisterServerSteps() {
  SystemLocaleScope locale;
  HRESULT hr = UpdateTypeLibraryScript(/*doRegister=*/false);
  if (FAILED(hr)) return hr;
  hr = ObjectMap().UpdateClassRegistry(/*doRegister=*/false);
  if (FAILED(hr)) return hr;
  return ApplyScript(CKivUidTsbIfModule::kAppScriptId, /*doRegister=*/false,
                     /*withModule=*/false);
}

bool IsPerUserCommand(const char16_t* commandLine) {
  if (commandLine == nullptr) return false;
  // The whole text must be "user".
  return plat::EqualIgnoringAsciiCase(commandLine, u"user");
}

void SetPerUserRegistration(bool on) { perUser.store(on); }
bool PerUserRegistration() { return perUser.load(); }

}  // namespace kiv
