// The server's own registration, in process: the two scripts as the library carries them,
// what they write and remove, the locale around them, and the per-user command.
#include <string>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/locale.h"
#include "platform/module.h"
#include "platform/text.h"
#include "server/ikiv_uid_tsb.h"
#include "server/module.h"
#include "server/registration.h"
#include "tests/support/registry_helpers.h"
#include "tests/support/hresult.h"

namespace {

using kivtest::KeyExists;
using kivtest::ReadString;

// Compares the stored script texts unit by unit, then runs the register and unregister steps and
// reads the registry back to see which keys and values came and went. The texts still hold their
// placeholders, and the later tests check the values that took their place. The registry, the
// thread's locale and the per-user switch all outlive a single test, so the registration tests end
// by unregistering and by putting back what they switched. The last test needs none of this and
// only feeds strings to the command check.
TEST(RegistryScripts, AreTheExactTextsWithCrLfAndTabs) {
  std::u16string app, cls;
  ASSERT_HR(S_OK, kiv::LoadRegistryScript(101, &app));
  ASSERT_HR(S_OK, kiv::LoadRegistryScript(106, &cls));
  EXPECT_EQ(u"HKCR\r\n{\r\n\tNoRemove AppID\r\n\t{\r\n\t\t'%APPID%' = s 'KivUidTsbIf'\r\n"
            u"\t\t'KivUidTsbIf.DLL'\r\n\t\t{\r\n\t\t\tval AppID = s '%APPID%'\r\n\t\t}\r\n"
            u"\t}\r\n}",
            app)
      << "no line end after the last brace";
  // Here the class identifier stands spelled out in the script, while %MODULE% is still
  // unreplaced, as %APPID% is above. Unlike the first script, this one ends with a line end.
  EXPECT_EQ(u"HKCR\r\n{\r\n\tNoRemove CLSID\r\n\t{\r\n\t\tForceRemove " +
                std::u16string(kiv::kClsidKivUidTsbText) +
                u" = s 'KivUidTsb Class'\r\n\t\t{\r\n\t\t\tInprocServer32 = s '%MODULE%'\r\n"
                u"\t\t\t{\r\n\t\t\t\tval ThreadingModel = s 'Both'\r\n\t\t\t}\r\n\t\t}\r\n"
                u"\t}\r\n}\r\n",
            cls);
  // An identifier with no script behind it must give a failure code, not success with an empty
  // text.
  std::u16string none;
  EXPECT_TRUE(FAILED(kiv::LoadRegistryScript(102, &none)));
}

// The path that registration is expected to write for %MODULE%. The call returns the length
// without the terminator, so the string is built from exactly that many units.
std::u16string OwnPath() {
  char16_t buf[1024];
  const DWORD n = plat::GetModuleFileNameW(kiv::Module().Instance(), buf, 1024);
  return std::u16string(buf, n);
}

const std::u16string kClassKey = u"CLSID\\" + std::u16string(kiv::kClsidKivUidTsbText);
const std::u16string kAppIdKey = u"AppID\\" + std::u16string(kiv::kAppIdText);

TEST(ServerRegistration, WritesTheApplicationAndClassKeysAndRemovesThem) {
  ASSERT_HR(S_OK, kiv::RegisterServerSteps());
  std::u16string text;
  // An empty value name reads the key's default value.
  EXPECT_EQ(ERROR_SUCCESS, ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"", &text));
  EXPECT_EQ(u"KivUidTsbIf", text);
  EXPECT_EQ(ERROR_SUCCESS, ReadString(HKEY_CLASSES_ROOT, u"AppID\\KivUidTsbIf.DLL", u"AppID", &text));
  EXPECT_EQ(kiv::kAppIdText, text);
  EXPECT_EQ(ERROR_SUCCESS, ReadString(HKEY_CLASSES_ROOT, kClassKey, u"", &text));
  EXPECT_EQ(u"KivUidTsb Class", text);
  EXPECT_EQ(ERROR_SUCCESS, ReadString(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u"", &text));
  EXPECT_EQ(OwnPath(), text);
  EXPECT_EQ(ERROR_SUCCESS,
            ReadString(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u"ThreadingModel", &text));
  EXPECT_EQ(u"Both", text);
  // HKEY_CLASSES_ROOT merges the machine's and the user's classes, so the reads above cannot tell
  // which hive was written. Only a look at the user's hive itself shows that.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + kClassKey))
      << "machine-wide unless switched to per user";

  // A key below the class key that the script does not name goes with it (ForceRemove).
  plat::ScopedKey extra;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\Extra").c_str(),
                                                 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 extra.Receive(), nullptr));
  // Closes the handle first, so that the test holds no open key inside the tree about to be
  // deleted.
  extra.Reset();
  ASSERT_HR(S_OK, kiv::UnregisterServerSteps());
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"AppID\\KivUidTsbIf.DLL"));
  // The scripts mark these two parents NoRemove: other classes and applications keep their keys
  // there, so removal must stop below them.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"AppID"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
}

TEST(ServerRegistration, GivesTheThreadItsLocaleBackAlsoAfterAFailure) {
  const LCID saved = plat::GetThreadLocale();
  ASSERT_TRUE(plat::SetThreadLocale(0x0407));
  EXPECT_HR(S_OK, kiv::RegisterServerSteps());
  EXPECT_EQ(0x0407u, plat::GetThreadLocale());
  {
    plat::fault::ScopedFault fault("RegCreateKeyExW", ERROR_ACCESS_DENIED, 2);
    // The Win32 code must come through wrapped as an HRESULT: access denied is 5, giving
    // 0x80070005.
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), kiv::RegisterServerSteps());
  }
  EXPECT_EQ(0x0407u, plat::GetThreadLocale());
  {
    plat::fault::ScopedFault fault("RegDeleteTreeW", ERROR_ACCESS_DENIED, 0, 0);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), kiv::UnregisterServerSteps());
  }
  EXPECT_EQ(0x0407u, plat::GetThreadLocale());
  // Runs with both faults out of scope, so this removal can succeed and clear what the
  // registrations above left.
  EXPECT_HR(S_OK, kiv::UnregisterServerSteps());
  plat::SetThreadLocale(saved);
}

// The programmatic identifiers (script 107) on both targets, and the type library's keys
// (script 108) on win64, in either scope; removal takes them all and keeps the roots.
TEST(ServerRegistration, WritesTheProgIdsAndTypeLibraryInEitherScopeAndRemovesThem) {
  const std::u16string progId = kiv::kProgIdText;
  const std::u16string independent = kiv::kVersionIndependentProgIdText;
  const std::u16string typeLib = u"TypeLib\\" + std::u16string(kiv::kLibIdText);
  const std::u16string automation = u"Interface\\" + std::u16string(kiv::kIidIKivUidTsbAutomationText);
  for (bool perUser : {false, true}) {
    SCOPED_TRACE(perUser ? "per user" : "machine-wide");
    // Registration and removal both follow this switch, so each pass must unregister before the
    // next one changes it, or its keys would stay in the other hive.
    kiv::SetPerUserRegistration(perUser);
    const HKEY root = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const HKEY other = perUser ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const std::u16string c = u"Software\\Classes\\";
    ASSERT_HR(S_OK, kiv::RegisterServerSteps());
    std::u16string text;
    // The identifiers form a ring: the class names both, each leads back to the class through its
    // CLSID key, and the version-independent one names the current version through CurVer.
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + kClassKey + u"\\ProgID", u"", &text));
    EXPECT_EQ(progId, text);
    EXPECT_EQ(ERROR_SUCCESS,
              ReadString(root, c + kClassKey + u"\\VersionIndependentProgID", u"", &text));
    EXPECT_EQ(independent, text);
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + progId + u"\\CLSID", u"", &text));
    EXPECT_EQ(kiv::kClsidKivUidTsbText, text);
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + independent + u"\\CLSID", u"", &text));
    EXPECT_EQ(kiv::kClsidKivUidTsbText, text);
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + independent + u"\\CurVer", u"", &text));
    EXPECT_EQ(progId, text);
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + kClassKey + u"\\InprocServer32", u"", &text));
    EXPECT_EQ(OwnPath(), text) << "the class key is what it was";
#if defined(_WIN32)
    // Below the library's identifier come the version, the language (0 for neutral) and the
    // platform, whose default value is the path of the file holding the library.
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + typeLib + u"\\1.0\\0\\win64", u"", &text));
    EXPECT_EQ(OwnPath(), text);
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + automation + u"\\TypeLib", u"", &text));
    EXPECT_EQ(kiv::kLibIdText, text);
    EXPECT_EQ(ERROR_SUCCESS, ReadString(root, c + kClassKey + u"\\TypeLib", u"", &text));
    EXPECT_EQ(kiv::kLibIdText, text);
#else
    EXPECT_FALSE(KeyExists(root, c + typeLib)) << "no type library off Windows";
#endif
    EXPECT_FALSE(KeyExists(other, c + progId));
    EXPECT_FALSE(KeyExists(other, c + independent));

    ASSERT_HR(S_OK, kiv::UnregisterServerSteps());
    for (const std::u16string& key : {progId, independent, kClassKey, typeLib, automation}) {
      EXPECT_FALSE(KeyExists(root, c + key)) << plat::Utf16ToUtf8(key);
    }
    EXPECT_TRUE(KeyExists(root, c + u"CLSID"));
  }
  // Back to machine-wide, which the first registration test expects.
  kiv::SetPerUserRegistration(false);
}

TEST(PerUserCommand, IsTheWholeTextUserInAnyCase) {
  struct Case {
    const char16_t* text;
    bool perUser;
  };
  // The near misses each rule out a looser compare: "users" one that stops after four units, "use"
  // one that accepts a prefix, and the spaced forms one that trims. Empty and null both count as
  // not per user.
  const Case cases[] = {{u"user", true},  {u"USER", true},   {u"uSeR", true},
                        {u"users", false}, {u"use", false},  {u"user ", false},
                        {u" user", false}, {u"", false},     {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.perUser, kiv::IsPerUserCommand(c.text))
        << (c.text ? plat::Utf16ToUtf8(c.text) : std::string("(null)"));
  }
}

}  // namespace
