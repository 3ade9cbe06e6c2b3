// Scripts as clients (win64): the built library registered by the stock regsvr32, then
// VBScript and JScript run by the system's own cscript against it (tests/server/scripts/), and
// the registry entries that scripts and typed clients rely on: the type library, the ProgIDs,
// both scopes, and their removal by regsvr32 /u. Everything runs as real child processes in
// this program's private wine prefix.
#include "platform/win/windows_support.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server/ikiv_uid_tsb.h"
#include "tests/server/client/run_program.h"
#include "tests/support/registry_helpers.h"

namespace {

using kivtest::KeyExists;
using kivtest::ReadString;

std::string WindowsPath(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}
const std::string kLibrary = WindowsPath(KIV_SERVER_LIBRARY);
const std::string kRegsvr32 = "C:\\windows\\system32\\regsvr32.exe";

int Regsvr32(std::vector<std::string> args) {
  args.push_back(kLibrary);
  return kivtest::RunProgram(kRegsvr32, args);
}

// Runs cscript on one of the test scripts with its standard output and error in a file: the
// exit code, and what it printed in *output.
int RunScript(const std::string& script, std::string* output) {
  const std::u16string outPath = u"C:\\users\\Public\\kiv_script_output.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = ::CreateFileW(plat::win::W(outPath.c_str()), GENERIC_WRITE, FILE_SHARE_READ,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return -1;
  std::u16string line = plat::Utf8ToUtf16("cscript.exe //nologo \"" +
                                          WindowsPath(KIV_SCRIPT_DIR "/" + script) + "\"");
  const std::u16string app = u"C:\\windows\\system32\\cscript.exe";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi = {};
  const BOOL started = ::CreateProcessW(plat::win::W(app.c_str()), plat::win::W(line.data()),
                                        nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(out);
  if (!started) return -1;
  ::CloseHandle(pi.hThread);
  DWORD code = 99;
  if (::WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 99);
    ::WaitForSingleObject(pi.hProcess, 30000);
  }
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  HANDLE in = ::CreateFileW(plat::win::W(outPath.c_str()), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return -1;
  char buf[4096];
  DWORD n = 0;
  output->clear();
  while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) output->append(buf, n);
  ::CloseHandle(in);
  return static_cast<int>(code);
}

// A script passed when it ran to its end (the system's cscript under wine ends an uncaught
// script error with exit code 0 and no message, so the last line counts, not the code alone).
void ExpectScriptPasses(const std::string& script, const std::string& lastLine) {
  ASSERT_EQ(0, Regsvr32({"/s"}));
  std::string output;
  const int code = RunScript(script, &output);
  EXPECT_EQ(0, code) << output;
  EXPECT_NE(std::string::npos, output.find(lastLine)) << "the script did not reach its end:\n"
                                                      << output;
  EXPECT_EQ(0, Regsvr32({"/s", "/u"}));
}

TEST(ScriptEngines, VBScriptUsesTheStoreByItsProgId) {
  ExpectScriptPasses("store.vbs", "vbs: all checks passed");
}

TEST(ScriptEngines, JScriptUsesTheStoreByItsProgId) {
  ExpectScriptPasses("store.js", "js: all checks passed");
}

const std::u16string kClsid = kiv::kClsidKivUidTsbText;
const std::u16string kLibId = kiv::kLibIdText;
const std::u16string kAutomationIid = kiv::kIidIKivUidTsbAutomationText;
const std::u16string kProgId = kiv::kProgIdText;
const std::u16string kIndependentProgId = kiv::kVersionIndependentProgIdText;
const std::u16string kClasses = u"Software\\Classes\\";

std::u16string Text(HKEY root, const std::u16string& path, const char16_t* name = u"") {
  std::u16string text;
  const LSTATUS s = ReadString(root, kClasses + path, name, &text);
  return s == ERROR_SUCCESS ? text : u"<error " + plat::Utf8ToUtf16(std::to_string(s)) + u">";
}

// The keys that the programmatic identifiers and the type library add, below `root`'s classes.
void ExpectAutomationKeys(HKEY root) {
  const std::u16string library = plat::Utf8ToUtf16(kLibrary);
  const std::u16string classKey = u"CLSID\\" + kClsid;
  EXPECT_EQ(kProgId, Text(root, classKey + u"\\ProgID"));
  EXPECT_EQ(kIndependentProgId, Text(root, classKey + u"\\VersionIndependentProgID"));
  EXPECT_EQ(kLibId, Text(root, classKey + u"\\TypeLib"));
  EXPECT_EQ(library, Text(root, classKey + u"\\InprocServer32")) << "the class key as before";
  EXPECT_EQ(u"KivUidTsb Class", Text(root, kProgId));
  EXPECT_EQ(kClsid, Text(root, kProgId + u"\\CLSID"));
  EXPECT_EQ(kClsid, Text(root, kIndependentProgId + u"\\CLSID"));
  EXPECT_EQ(kProgId, Text(root, kIndependentProgId + u"\\CurVer"));
  const std::u16string version = u"TypeLib\\" + kLibId + u"\\1.0";
  EXPECT_EQ(u"KivUidTsbIf 1.0 Type Library", Text(root, version));
  EXPECT_EQ(library, Text(root, version + u"\\0\\win64"));
  EXPECT_EQ(u"0", Text(root, version + u"\\FLAGS"));
  EXPECT_EQ(library.substr(0, library.find_last_of(u'\\')), Text(root, version + u"\\HELPDIR"));
  const std::u16string iface = u"Interface\\" + kAutomationIid;
  EXPECT_EQ(u"IKivUidTsbAutomation", Text(root, iface));
  EXPECT_EQ(u"{00020424-0000-0000-C000-000000000046}", Text(root, iface + u"\\ProxyStubClsid32"))
      << "the automation interface crosses apartments through the type library";
  EXPECT_EQ(kLibId, Text(root, iface + u"\\TypeLib"));
  EXPECT_EQ(u"1.0", Text(root, iface + u"\\TypeLib", u"Version"));
}

void ExpectNoAutomationKeys(HKEY root) {
  for (const std::u16string& key : {u"TypeLib\\" + kLibId, u"Interface\\" + kAutomationIid,
                                    kProgId, kIndependentProgId, u"CLSID\\" + kClsid}) {
    EXPECT_FALSE(KeyExists(root, kClasses + key)) << plat::Utf16ToUtf8(key);
  }
}

TEST(AutomationRegistration, Regsvr32WritesTheTypeLibraryAndProgIdsAndRemovesThem) {
  ASSERT_EQ(0, Regsvr32({"/s"}));
  ExpectAutomationKeys(HKEY_LOCAL_MACHINE);
  ExpectNoAutomationKeys(HKEY_CURRENT_USER);
  // IKivUidTsb keeps the library's own proxy and stub: the type library does not claim it.
  const std::u16string iid = kiv::kIidIKivUidTsbText;
  EXPECT_EQ(iid, Text(HKEY_LOCAL_MACHINE, u"Interface\\" + iid + u"\\ProxyStubClsid32"));
  // The system finds the type library and the class through what was written.
  ITypeLib* lib = nullptr;
  ASSERT_EQ(S_OK, ::LoadRegTypeLib(LIBID_KivUidTsbIf, 1, 0, 0, &lib));
  // It describes the class, the automation interface and IKivUidTsb.
  for (const GUID* guid : {&CLSID_KivUidTsb, &IID_IKivUidTsbAutomation, &IID_IKivUidTsb}) {
    ITypeInfo* info = nullptr;
    EXPECT_EQ(S_OK, lib->GetTypeInfoOfGuid(*guid, &info));
    if (info) info->Release();
  }
  lib->Release();
  CLSID clsid = {};
  EXPECT_EQ(S_OK, ::CLSIDFromProgID(plat::win::W(kIndependentProgId.c_str()), &clsid));
  EXPECT_TRUE(IsEqualCLSID(CLSID_KivUidTsb, clsid));

  ASSERT_EQ(0, Regsvr32({"/s", "/u"}));
  ExpectNoAutomationKeys(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kClasses + u"TypeLib"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kClasses + u"Interface"));
  EXPECT_NE(S_OK, ::CLSIDFromProgID(plat::win::W(kIndependentProgId.c_str()), &clsid));
}

TEST(AutomationRegistration, PerUserGoesBelowTheUsersClassesOnly) {
  ASSERT_EQ(0, Regsvr32({"/s", "/n", "/i:user"}));
  ExpectAutomationKeys(HKEY_CURRENT_USER);
  ExpectNoAutomationKeys(HKEY_LOCAL_MACHINE);
  ASSERT_EQ(0, Regsvr32({"/s", "/u", "/n", "/i:user"}));
  ExpectNoAutomationKeys(HKEY_CURRENT_USER);
}

// Registering twice in each scope changes nothing; removing one scope leaves the other, and
// leaves what another version of the type library registered under the same library key.
TEST(AutomationRegistration, TwiceInBothScopesThenRemovedKeepsWhatOthersWrote) {
  const std::u16string other = kClasses + u"TypeLib\\" + kLibId + u"\\2.0";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, plat::win::W(other.c_str()), 0,
                                             nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  ::RegCloseKey(key);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, Regsvr32({"/s"}));
    ASSERT_EQ(0, Regsvr32({"/s", "/n", "/i:user"}));
  }
  ExpectAutomationKeys(HKEY_LOCAL_MACHINE);
  ExpectAutomationKeys(HKEY_CURRENT_USER);
  ASSERT_EQ(0, Regsvr32({"/s", "/u"}));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, other)) << "another version's registration";
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kClasses + u"TypeLib\\" + kLibId + u"\\1.0"));
  ExpectAutomationKeys(HKEY_CURRENT_USER);
  ASSERT_EQ(0, Regsvr32({"/s", "/u", "/n", "/i:user"}));
  ExpectNoAutomationKeys(HKEY_CURRENT_USER);
  ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, plat::win::W(other.c_str())));
  const std::u16string library = kClasses + u"TypeLib\\" + kLibId;
  EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, plat::win::W(library.c_str())))
      << "nothing of ours was left below the library key";
  ExpectNoAutomationKeys(HKEY_LOCAL_MACHINE);
}

// The automation interface called from another apartment: the proxy comes from the type
// library through the automation marshaller that the registration names, with no proxy code of
// the library's own; its own slots and its IDispatch both work.
TEST(AutomationMarshalling, TheDualInterfaceCrossesApartmentsThroughTheTypeLibrary) {
  ASSERT_EQ(0, Regsvr32({"/s"}));
  ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  IKivUidTsbAutomation* object = nullptr;
  ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IKivUidTsbAutomation, reinterpret_cast<void**>(&object)));
  IStream* stream = nullptr;
  ASSERT_EQ(S_OK, ::CoMarshalInterThreadInterfaceInStream(IID_IKivUidTsbAutomation, object,
                                                          &stream));
  std::thread caller([&] {
    ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    IKivUidTsbAutomation* proxy = nullptr;
    ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(stream, IID_IKivUidTsbAutomation,
                                                     reinterpret_cast<void**>(&proxy)));
    EXPECT_NE(static_cast<void*>(object), static_cast<void*>(proxy)) << "a proxy, not the object";
    BSTR name = ::SysAllocString(L"marshalled");
    BSTR id = nullptr;
    EXPECT_EQ(S_OK, proxy->AddUid(0, 7, name, 46024.5, 46025.5, &id));
    ASSERT_NE(nullptr, id);
    VARIANT fields;
    ::VariantInit(&fields);
    EXPECT_EQ(S_OK, proxy->GetUidRecord(id, &fields));
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&fields));
    ::VariantClear(&fields);
    // The same through IDispatch on the proxy.
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"FindUid")};
    DISPID dispid = 0;
    EXPECT_EQ(S_OK, proxy->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid));
    VARIANT args[4];
    for (VARIANT& a : args) ::VariantInit(&a);
    V_VT(&args[3]) = VT_I4;
    V_VT(&args[2]) = VT_I4;
    V_I4(&args[2]) = 7;
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = ::SysAllocString(L"marshalled");
    V_VT(&args[0]) = VT_DATE;
    V_DATE(&args[0]) = 46024.5;
    DISPPARAMS params = {args, nullptr, 4, 0};
    VARIANT found;
    ::VariantInit(&found);
    EXCEPINFO exception = {};
    EXPECT_EQ(S_OK, proxy->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, &found,
                                  &exception, nullptr));
    EXPECT_EQ(VT_BSTR, V_VT(&found));
    if (V_VT(&found) == VT_BSTR) {
      EXPECT_EQ(0, ::wcscmp(id, V_BSTR(&found)));
    }
    ::VariantClear(&found);
    ::VariantClear(&args[1]);
    // A failure through the proxy keeps its code. (Its error object stays in the object's
    // apartment under wine, whose channel does not carry error objects between apartments;
    // the description is checked in the caller's own apartment by the script and dispatch
    // tests.)
    BSTR bad = ::SysAllocString(L"12x");
    VARIANT_BOOL flag = VARIANT_TRUE;
    EXPECT_EQ(E_INVALIDARG, proxy->DeleteUid(bad, VARIANT_FALSE, &flag));
    ::SysFreeString(bad);
    ::SysFreeString(id);
    ::SysFreeString(name);
    proxy->Release();
    ::CoUninitialize();
  });
  caller.join();
  object->Release();
  ::CoUninitialize();
  EXPECT_EQ(0, Regsvr32({"/s", "/u"}));
}

// IKivUidTsb described by the type library can also cross apartments through the automation
// marshaller instead of the library's proxy and stub, for a machine whose registration points
// its Interface key there (the registration itself keeps the proxy and stub).
TEST(AutomationMarshalling, IKivUidTsbCanCrossThroughTheTypeLibraryInsteadOfTheProxy) {
  ASSERT_EQ(0, Regsvr32({"/s"}));
  const std::u16string iface = kClasses + u"Interface\\" + kiv::kIidIKivUidTsbText;
  const std::u16string marshaller = u"{00020424-0000-0000-C000-000000000046}";
  const std::u16string version = u"1.0";
  auto set = [](const std::u16string& path, const char16_t* name, const std::u16string& text) {
    plat::ScopedKey key;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                                   0, KEY_ALL_ACCESS, nullptr, key.Receive(),
                                                   nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              plat::RegSetValueExW(key.Get(), name, 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))));
  };
  set(iface + u"\\ProxyStubClsid32", u"", marshaller);
  set(iface + u"\\TypeLib", u"", kLibId);
  set(iface + u"\\TypeLib", u"Version", version);

  ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  IKivUidTsb* object = nullptr;
  ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IKivUidTsb, reinterpret_cast<void**>(&object)));
  IStream* stream = nullptr;
  ASSERT_EQ(S_OK, ::CoMarshalInterThreadInterfaceInStream(IID_IKivUidTsb, object, &stream));
  std::thread caller([&] {
    ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    IKivUidTsb* proxy = nullptr;
    ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(stream, IID_IKivUidTsb,
                                                     reinterpret_cast<void**>(&proxy)));
    EXPECT_NE(static_cast<void*>(object), static_cast<void*>(proxy)) << "a proxy, not the object";
    BSTR name = ::SysAllocString(L"through the type library");
    LONGLONG id = 0;
    EXPECT_EQ(S_OK, proxy->AddUid(0, 7, name, 46024.5, 46025.5, &id));
    EXPECT_NE(0, id);
    LONG kind = 0;
    BSTR back = nullptr;
    DATE t1 = 0, t2 = 0;
    EXPECT_EQ(S_OK, proxy->GetUidInfo(id, &kind, &back, &t1, &t2));
    EXPECT_EQ(7, kind);
    EXPECT_EQ(0, ::wcscmp(L"through the type library", back ? back : L""));
    EXPECT_EQ(46025.5, t2);
    VARIANT list;
    ::VariantInit(&list);
    EXPECT_EQ(S_OK, proxy->GetUidList(&list));
    EXPECT_EQ(VT_ARRAY | VT_UI8, V_VT(&list));
    VARIANT_BOOL purge = VARIANT_TRUE;
    EXPECT_EQ(S_OK, proxy->DeleteUids(&list, purge));
    LONG live = -1;
    EXPECT_EQ(S_OK, proxy->GetUidCount(&live));
    EXPECT_EQ(0, live);
    ::VariantClear(&list);
    ::SysFreeString(back);
    ::SysFreeString(name);
    proxy->Release();
    ::CoUninitialize();
  });
  caller.join();
  object->Release();
  ::CoUninitialize();
  EXPECT_EQ(0, Regsvr32({"/s", "/u"}));
}

}  // namespace
