// The child program of the server's client tests. It reaches the server only as a client
// does: through the platform's library calls for registration, through CoCreateInstance for
// the object.
//   server_child register <library>            DllRegisterServer
//   server_child unregister <library>          DllUnregisterServer
//   server_child install <library> <0|1> [text] DllInstall(flag, text); no text: null
//   server_child add <kind> <name>             AddUid and Flush
//   server_child find <kind> <name>            FindUid
//   server_child values <key> <prefix> <n>     n REG_SZ values <prefix>0.. in HKLM\<key>
//   server_child flood <key>                   rewrites large values in HKLM\<key> until
//                                              killed
//   server_child query <key>                   reads the default value of HKCR\<key>
// Exit code 0: the call gave S_OK; 1: it gave anything else; 2: bad arguments or no library.
// KIV_CHILD_KILL_AT=<n> ends the process (exit code 77) at its n-th fault point (0 the first),
// as a process killed there would end (POSIX: the library shares the fault points).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/automation.h"
#include "platform/class_loader.h"
#include "platform/com.h"
#include "platform/fault.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server/ikiv_uid_tsb.h"

#if defined(_WIN32)
#define KIV_CALL STDAPICALLTYPE
#else
#define KIV_CALL
#endif

namespace {

constexpr DATE kTime1 = 46000.25;
constexpr DATE kTime2 = 46000.75;

int Report(const char* what, HRESULT hr) {
  std::printf("%s: 0x%08X\n", what, static_cast<unsigned>(hr));
  return hr == S_OK ? 0 : 1;
}

int CallEntry(const std::string& library, const char* entry, int argc, char** argv) {
  const std::u16string path = plat::Utf8ToUtf16(library);
  HMODULE module = plat::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return 2;
  HRESULT hr = E_FAIL;
  if (std::string(entry) == "DllInstall") {
    typedef HRESULT(KIV_CALL * Install)(BOOL, LPCWSTR);
    Install install = plat::GetProcAddressAs<Install>(module, entry);
    if (install == nullptr || argc < 1) return 2;
    const BOOL flag = std::atoi(argv[0]) != 0;
    std::u16string text = argc >= 2 ? plat::Utf8ToUtf16(argv[1]) : std::u16string();
    hr = install(flag, argc >= 2 ? reinterpret_cast<LPCWSTR>(text.c_str()) : nullptr);
  } else {
    typedef HRESULT(KIV_CALL * Entry)();
    Entry call = plat::GetProcAddressAs<Entry>(module, entry);
    if (call == nullptr) return 2;
    hr = call();
  }
  plat::FreeLibrary(module);
  return Report(entry, hr);
}

int UseObject(bool add, int kind, const std::string& name) {
  IKivUidTsb* object = nullptr;
  HRESULT hr = plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IKivUidTsb, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return Report("CoCreateInstance", hr);
  BSTR text = plat::SysAllocString(plat::Utf8ToUtf16(name).c_str());
  LONGLONG id = 0;
  if (add) {
    hr = object->AddUid(0, kind, text, kTime1, kTime2, &id);
    if (SUCCEEDED(hr)) {
      VARIANT reserved;
      plat::VariantInit(&reserved);
      hr = object->Flush(&reserved);
    }
    if (hr == S_FALSE) hr = S_OK;
  } else {
    hr = object->FindUid(0, kind, text, kTime1, &id);
  }
  plat::SysFreeString(text);
  object->Release();
  return Report(add ? "AddUid+Flush" : "FindUid", hr);
}

// Each value's text is its own name repeated, so a reader can tell a whole value from a
// torn one.
std::u16string ValueText(const std::u16string& name, size_t repeats) {
  std::u16string text;
  for (size_t i = 0; i < repeats; ++i) text += name;
  return text;
}

int WriteValues(const std::string& key, const std::string& prefix, int count, bool forever) {
  plat::ScopedKey k;
  if (plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, plat::Utf8ToUtf16(key).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  for (int round = 0; forever || round == 0; ++round) {
    for (int i = 0; i < count; ++i) {
      const std::u16string name = plat::Utf8ToUtf16(prefix + std::to_string(i));
      const std::u16string text = ValueText(name, forever ? 20000 + round % 7 : 1);
      if (plat::RegSetValueExW(k.Get(), name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * 2)) != ERROR_SUCCESS) {
        return 1;
      }
    }
  }
  return 0;
}

int Query(const std::string& key) {
  plat::ScopedKey k;
  LSTATUS s = plat::RegOpenKeyExW(HKEY_CLASSES_ROOT, plat::Utf8ToUtf16(key).c_str(), 0, KEY_READ,
                                  k.Receive());
  DWORD type = 0, size = 0;
  if (s == ERROR_SUCCESS) s = plat::RegQueryValueExW(k.Get(), nullptr, nullptr, &type, nullptr, &size);
  std::printf("query: %ld\n", static_cast<long>(s));
  return s == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string verb = argv[1];
  std::optional<plat::fault::ScopedFault> kill;
  if (const char* killAt = std::getenv("KIV_CHILD_KILL_AT")) {
    kill.emplace("*", plat::fault::kExitProcess, std::strtoull(killAt, nullptr, 10), 1);
  }
  if (FAILED(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  int code = 2;
  if (verb == "register") code = CallEntry(argv[2], "DllRegisterServer", 0, nullptr);
  if (verb == "unregister") code = CallEntry(argv[2], "DllUnregisterServer", 0, nullptr);
  if (verb == "install") code = CallEntry(argv[2], "DllInstall", argc - 3, argv + 3);
  if (verb == "values" && argc >= 5) code = WriteValues(argv[2], argv[3], std::atoi(argv[4]), false);
  if (verb == "query") code = Query(argv[2]);
  if (verb == "flood") code = WriteValues(argv[2], "v", 8, true);
  if ((verb == "add" || verb == "find") && argc >= 4) {
    code = UseObject(verb == "add", std::atoi(argv[2]), argv[3]);
  }
  plat::CoUninitialize();
  return code;
}
