// The registrar's script language, on both back ends: what a script writes and removes, and
// that a script that does not parse writes nothing.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/registry.h"
#include "server/registrar.h"
#include "tests/support/registry_helpers.h"
#include "tests/support/hresult.h"

namespace {

using kiv::ApplyRegistryScript;
using kivtest::KeyExists;
using kivtest::ReadString;

// Each test works below HKCU\Software\KivTest\<its own name>, which %KEY% names.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::u16string path = kivtest::TestKeyPath();
    name_ = path.substr(path.rfind(u'\\') + 1);
    base_ = u"Software\\KivTest\\" + name_;
  }
  void TearDown() override { plat::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str()); }

  HRESULT Apply(const std::u16string& body, bool doRegister, bool perUser = false) {
    const std::u16string script =
        u"HKCU\r\n{\r\n\tNoRemove Software\r\n\t{\r\n\t\tNoRemove KivTest\r\n\t\t{\r\n" + body +
        u"\r\n\t\t}\r\n\t}\r\n}";
    return ApplyRegistryScript(script, {{u"KEY", name_}, {u"TEXT", u"it's %MODULE%"}},
                               doRegister, perUser);
  }
  std::u16string Path(const std::u16string& rest = u"") const {
    return rest.empty() ? base_ : base_ + u"\\" + rest;
  }
  std::u16string Read(const std::u16string& rest, const char16_t* name) {
    std::u16string text;
    const LSTATUS s = ReadString(HKEY_CURRENT_USER, Path(rest), name, &text);
    return s == ERROR_SUCCESS ? text : u"<error " + plat::Utf8ToUtf16(std::to_string(s)) + u">";
  }
  // The number value `name` of the test key, with its type.
  void ReadNumber(const char16_t* name, DWORD& number, DWORD& type) {
    plat::ScopedKey k;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(HKEY_CURRENT_USER, Path().c_str(), 0, KEY_READ,
                                                 k.Receive()));
    DWORD size = sizeof number;
    EXPECT_EQ(ERROR_SUCCESS, plat::RegQueryValueExW(k.Get(), name, nullptr, &type,
                                                    reinterpret_cast<BYTE*>(&number), &size));
  }

  std::u16string name_, base_;
};

const char16_t kFull[] =
    u"'%KEY%' = s 'top'\n"
    u"{\n"
    u"  val Text = s '%TEXT%'\n"
    u"  val Quote = s 'a''b%%c'\n"
    u"  val Number = d 0x10\n"
    u"  Sub = s 'sub default'\n"
    u"  {\n"
    u"    Leaf\n"
    u"  }\n"
    u"  NoRemove Kept { }\n"
    u"}";

TEST_F(RegistrarTest, RegisteringWritesKeysDefaultsAndValues) {
  ASSERT_HR(S_OK, Apply(kFull, true));
  EXPECT_EQ(u"top", Read(u"", u""));
  EXPECT_EQ(u"it's %MODULE%", Read(u"", u"Text")) << "a replacement is taken literally";
  EXPECT_EQ(u"a'b%c", Read(u"", u"Quote"));
  EXPECT_EQ(u"sub default", Read(u"Sub", u""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(u"Sub\\Leaf")));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(u"Kept")));
  DWORD number = 0, type = 0;
  ReadNumber(u"Number", number, type);
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(16u, number);
}

TEST_F(RegistrarTest, RemovingKeepsNoRemoveKeysAndKeysWithForeignSubkeys) {
  ASSERT_HR(S_OK, Apply(kFull, true));
  plat::ScopedKey foreign;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER, Path(u"Sub\\Foreign").c_str(),
                                                 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 foreign.Receive(), nullptr));
  foreign.Reset();
  ASSERT_HR(S_OK, Apply(kFull, false));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(u"Sub\\Leaf")));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(u"Sub\\Foreign")));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(u"Kept")));
  EXPECT_EQ(u"<error 2>", Read(u"", u"Text")) << "val entries are removed";
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\KivTest")) << "NoRemove";

  // Removing what is not there is no error.
  plat::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  EXPECT_HR(S_OK, Apply(kFull, false));
}

TEST_F(RegistrarTest, ForceRemoveReplacesTheWholeKey) {
  plat::ScopedKey old;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER, Path(u"Old\\Below").c_str(), 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 old.Receive(), nullptr));
  old.Reset();
  const std::u16string script = u"'%KEY%' { ForceRemove Old = s 'new' { Fresh } }";
  ASSERT_HR(S_OK, Apply(script, true));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(u"Old\\Below")));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(u"Old\\Fresh")));
  EXPECT_EQ(u"new", Read(u"Old", u""));
  ASSERT_HR(S_OK, Apply(script, false));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(u"Old")));
}

// Every script begins with a key that would be written if the registrar wrote as it parsed.
TEST_F(RegistrarTest, AScriptThatDoesNotParseWritesNothing) {
  const std::vector<std::u16string> bad = {
      u"'%KEY%' = s 'x' {",                       // no closing brace
      u"'%KEY%' = s 'x' } }",                     // one brace too many
      u"'%KEY%' = s 'x' { val A s 'y' }",         // val without '='
      u"'%KEY%' = s 'x' { val A = q 'y' }",       // unknown value type
      u"'%KEY%' = s 'x' { val A = d 12z }",       // not a number
      u"'%KEY%' = s 'x' { val A = s 'open }",     // quote not closed
      u"'%KEY%' = s 'x' { val A = s '%NOPE%' }",  // unknown replacement
      u"'%KEY%' = s 'x' { val A = s '50% }",      // lone percent sign
      u"'%KEY%' = s 'x' { A\\B }",                // a key name with a backslash
      u"'%KEY%' = s",                             // value without text
      // A NUL in a name would end it early: the key would be the parent itself.
      std::u16string(u"'%KEY%' = s 'x' { ForceRemove '\0' }", 35),
      std::u16string(u"'%KEY%' = s 'x' { Sub { A\0B } }", 31),
      std::u16string(u"'%KEY%' = s 'x' { val 'V\0' = s 'y' }", 36),
  };
  for (const std::u16string& body : bad) {
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), Apply(body, true))
        << plat::Utf16ToUtf8(body);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path())) << plat::Utf16ToUtf8(body);
  }
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT),
            ApplyRegistryScript(u"HKEY_NOWHERE { A }", {}, true, false));
}

// A d value is all decimal, or 0x and hexadecimal, within 32 bits; anything else does not parse.
TEST_F(RegistrarTest, ADwordIsADecimalOrHexadecimalNumberWithin32Bits) {
  struct Case {
    const char16_t* text;
    bool ok;
    DWORD number;
  };
  const Case cases[] = {
      {u"0", true, 0},           {u"007", true, 7},  // a leading 0 is decimal
      {u"0x10", true, 16},       {u"0XfF", true, 255},
      {u"'12'", true, 12},       {u"4294967295", true, 0xFFFFFFFFu},
      {u"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {u"4294967296", false, 0}, {u"0x100000000", false, 0},
      {u"0x", false, 0},         {u"-1", false, 0},
      {u"1a", false, 0},         {u"0x1g", false, 0},
      {u"''", false, 0},
  };
  for (const Case& c : cases) {
    const std::u16string body = std::u16string(u"'%KEY%' { val N = d ") + c.text + u" }";
    const HRESULT hr = Apply(body, true);
    const std::string shown = plat::Utf16ToUtf8(c.text);
    if (!c.ok) {
      EXPECT_HR(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), hr) << shown;
      continue;
    }
    ASSERT_HR(S_OK, hr) << shown;
    DWORD number = 0, type = 0;
    ReadNumber(u"N", number, type);
    EXPECT_EQ(c.number, number) << shown;
    plat::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  }
}

TEST_F(RegistrarTest, AFailingCallEndsTheWorkAndKeepsWhatWasWritten) {
  plat::fault::ScopedFault fault("RegSetValueExW", ERROR_ACCESS_DENIED, 1);
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Apply(kFull, true));
  EXPECT_EQ(u"top", Read(u"", u""));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(u"Sub"))) << "nothing after the failure";
}

// ERROR_KEY_DELETED is what a call through a handle gives when another process removed the
// key meanwhile (its ForceRemove of the same class key): the root is applied again, so
// registrations and removals running at once in several processes all succeed. A key that is
// deleted at every attempt still ends the work with that error.
TEST_F(RegistrarTest, AKeyDeletedMeanwhileByAnotherWriterIsAppliedAgain) {
  const std::u16string body = u"ForceRemove " + std::u16string(kFull);
  {
    plat::fault::ScopedFault fault("RegSetValueExW", ERROR_KEY_DELETED, 2);
    EXPECT_HR(S_OK, Apply(body, true));
    EXPECT_EQ(1u, fault.Fired());
  }
  EXPECT_EQ(u"top", Read(u"", u""));
  EXPECT_EQ(u"it's %MODULE%", Read(u"", u"Text"));
  EXPECT_EQ(u"a'b%c", Read(u"", u"Quote"));
  EXPECT_EQ(u"sub default", Read(u"Sub", u""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(u"Sub\\Leaf")));
  {
    plat::fault::ScopedFault fault("RegDeleteValueW", ERROR_KEY_DELETED, 1);
    EXPECT_HR(S_OK, Apply(kFull, false));
    EXPECT_EQ(1u, fault.Fired());
  }
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(u"Sub")));
  EXPECT_EQ(u"<error 2>", Read(u"", u"Text"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(u"Kept"))) << "NoRemove";
  plat::fault::ScopedFault always("RegSetValueExW", ERROR_KEY_DELETED, 0, 0);
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_KEY_DELETED), Apply(body, true));
}

// A ForceRemove whose tree another writer changes meanwhile (adds a key: the tree's last
// delete finds a subkey, or the enumeration a longer name; or removes it) is tried again; an
// error that stays is returned.
TEST_F(RegistrarTest, AForceRemoveRacingAnotherWriterIsTriedAgain) {
  const std::u16string body = u"ForceRemove " + std::u16string(kFull);
  for (DWORD error : {ERROR_ACCESS_DENIED, ERROR_MORE_DATA, ERROR_KEY_DELETED}) {
    {
      plat::fault::ScopedFault fault("RegDeleteTreeW", error, 0, 2);
      EXPECT_HR(S_OK, Apply(body, true)) << error;
      EXPECT_EQ(2u, fault.Fired()) << error;
    }
    EXPECT_EQ(u"sub default", Read(u"Sub", u"")) << error;
    {
      plat::fault::ScopedFault fault("RegDeleteTreeW", error, 0, 2);
      EXPECT_HR(S_OK, Apply(body, false)) << error;
    }
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(u""))) << error;
    plat::fault::ScopedFault always("RegDeleteTreeW", error, 0, 0);
    EXPECT_HR(HRESULT_FROM_WIN32(error), Apply(body, true)) << error;
  }
}

TEST_F(RegistrarTest, PerUserMovesClassesRootBelowTheUsersClasses) {
  const std::u16string script = u"HKCR { NoRemove KivTestClasses { '%KEY%' = s 'mine' } }";
  const std::u16string userPath = u"Software\\Classes\\KivTestClasses\\" + name_;
  const std::u16string machinePath = userPath;
  ASSERT_HR(S_OK, ApplyRegistryScript(script, {{u"KEY", name_}}, true, true));
  std::u16string text;
  EXPECT_EQ(ERROR_SUCCESS, ReadString(HKEY_CURRENT_USER, userPath, u"", &text));
  EXPECT_EQ(u"mine", text);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, machinePath));
  ASSERT_HR(S_OK, ApplyRegistryScript(script, {{u"KEY", name_}}, false, true));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, userPath));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\KivTestClasses")) << "NoRemove";
  plat::RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Classes\\KivTestClasses");
}

}  // namespace
