#pragma once
// The server's self-registration: the registration and removal steps behind
// DllRegisterServer, DllUnregisterServer and DllInstall.
//  - Registering: the thread's locale is remembered and set to LOCALE_SYSTEM_DEFAULT; the
//    application script (101) is applied with APPID replaced, then the object map's entry
//    applies the class script (106) with MODULE replaced by the library's full path; the
//    locale is given back on every way out. The first failure ends the steps.
//    The class's registrar then applies the programmatic identifiers (107: ProgID and
//    VersionIndependentProgID below the class key, both at the root of the classes), and
//    last (win64) the type library's script (108: TypeLib\{libid}\1.0, the automation
//    interface's Interface key with the automation marshaller, the class's TypeLib).
//  - Removing: the same, in the opposite order (108, 107, class script, application script).
//  - Per-user registration, once switched on (DllInstall with "user"), writes and removes
//    the keys of both scripts below HKCU\Software\Classes for the rest of the process.
// The marshalling registration is the exports' business (server/exports.cpp).
#include <string>

#include "platform/types.h"

namespace kiv {

constexpr int kClassScriptId = 106;
constexpr int kProgIdScriptId = 107;
constexpr int kTypeLibraryScriptId = 108;

HRESULT RegisterServerSteps();
HRESULT UnregisterServerSteps();
// The object map's registrar of CLSID_KivUidTsb: applies scripts 106 and 107.
HRESULT UpdateClassScript(bool doRegister);
// The type library's registration (script 108); nothing off Windows.
HRESULT UpdateTypeLibraryScript(bool doRegister);

// True when the command line is the whole text "user" in any case.
bool IsPerUserCommand(const char16_t* commandLine);
void SetPerUserRegistration(bool on);
bool PerUserRegistration();

// The text of registry script `id` as the library carries it.
HRESULT LoadRegistryScript(int id, std::u16string* script);

}  // namespace kiv
