// The registry calls: one suite for both back ends (linux: the project's hives below the
// private machine root; win64: the real calls in wine's private prefix).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/class_loader.h"
#include "platform/fault.h"
#if !defined(_WIN32)
#include "platform/posix/root.h"
#endif
#include "platform/registry.h"
#include "tests/support/registry_helpers.h"

namespace {

using kivtest::ReadString;
using kivtest::TestKeyPath;

// Exercises the registry calls of plat:: through create, open, query, enumerate and delete,
// checking the exact status codes as well as the data. Each test works below a key of its own in
// HKEY_CURRENT_USER: SetUp creates it, Base() lends its handle for relative paths, and TearDown
// removes the tree. The tests of merged classes and of damaged hives also write under
// HKEY_LOCAL_MACHINE, which the fixture does not clean, so they delete those keys themselves. The
// damaged-hive test edits the hive file directly and is built only for the POSIX back end.
class RegistryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use Base() without
  // checking it.
  void SetUp() override {
    path_ = TestKeyPath();
    ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr,
                                                   0, KEY_ALL_ACCESS, nullptr, base_.Receive(),
                                                   nullptr));
  }
  // Runs after a failed test too. The handle is closed first because base_ is destroyed only with
  // the fixture, after this delete, and would until then be a handle of a deleted key.
  void TearDown() override {
    base_.Reset();
    plat::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  // The handle is lent: base_ still owns it, so callers must not close it.
  HKEY Base() const { return base_.Get(); }

  // The size is in bytes and includes the terminating NUL: for "x" it is (1 + 1) * 2 = 4, the size
  // ValuesRoundTripWithTheirSizes expects back. A null name sets the key's default value.
  LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& text) {
    return plat::RegSetValueExW(key, name, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  }

  // ClassesRootPrefersThePerUserKey also takes the last component of this path to name its class.
  std::u16string path_;
  plat::ScopedKey base_;
};

TEST_F(RegistryTest, CreateOpensExistingKeysAndMakesMissingLevels) {
  DWORD disposition = 0;
  plat::ScopedKey k;
  // None of the three levels exists yet, so one call has to make a, b and c; the disposition
  // speaks of the last one.
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), u"a\\b\\c", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, k.Receive(),
                                                 &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  // Opens the middle level, which was only made on the way to c, and in the other case, so one
  // call checks both properties.
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), u"A\\B", 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, k.Receive(), &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition) << "names compare without case";
  plat::ScopedKey opened;
  EXPECT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(Base(), u"a\\B\\c", 0, KEY_READ, opened.Receive()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            plat::RegOpenKeyExW(Base(), u"a\\x", 0, KEY_READ, opened.Receive()));
  // The handle still held the key opened above, so null here shows that a failed open leaves no
  // earlier handle behind.
  EXPECT_EQ(nullptr, opened.Get());
}

TEST_F(RegistryTest, ValuesRoundTripWithTheirSizes) {
  ASSERT_EQ(ERROR_SUCCESS, SetString(Base(), nullptr, u"default text"));
  ASSERT_EQ(ERROR_SUCCESS, SetString(Base(), u"Named", u"x"));
  const DWORD number = 0x12345678;
  // The last argument is the size in bytes of the DWORD.
  ASSERT_EQ(ERROR_SUCCESS, plat::RegSetValueExW(Base(), u"Number", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&number), 4));
  std::u16string text;
  EXPECT_EQ(ERROR_SUCCESS, ReadString(Base(), u"", &text));
  EXPECT_EQ(u"default text", text);
  EXPECT_EQ(ERROR_SUCCESS, ReadString(Base(), u"NAMED", &text));
  EXPECT_EQ(u"x", text);

  DWORD type = 0, size = 0;
  // With a null data pointer the call only reports the type and the size needed, and still
  // succeeds.
  EXPECT_EQ(ERROR_SUCCESS, plat::RegQueryValueExW(Base(), u"Named", nullptr, &type, nullptr, &size));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(4u, size) << "the size counts the NUL";
  // Two bytes hold one char16_t, while the stored "x" and its NUL need four. The call must fail
  // and put the needed size, 4, in place of the 2 passed in.
  BYTE small[2];
  size = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA,
            plat::RegQueryValueExW(Base(), u"Named", nullptr, &type, small, &size));
  EXPECT_EQ(4u, size);
  DWORD read = 0;
  // The size is both input and output, so it is set to the buffer's capacity again before the next
  // query.
  size = sizeof read;
  EXPECT_EQ(ERROR_SUCCESS, plat::RegQueryValueExW(Base(), u"number", nullptr, &type,
                                                  reinterpret_cast<BYTE*>(&read), &size));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(number, read);

  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            plat::RegQueryValueExW(Base(), u"missing", nullptr, &type, nullptr, &size));
  EXPECT_EQ(ERROR_SUCCESS, plat::RegDeleteValueW(Base(), u"Named"));
  // The second delete finds nothing, which proves that the first one removed the value.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegDeleteValueW(Base(), u"Named"));
}

TEST_F(RegistryTest, DeleteKeyNeedsALeafAndDeleteTreeTakesEverything) {
  plat::ScopedKey k;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), u"t\\u\\v", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS, SetString(k.Get(), u"v", u"value"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, plat::RegDeleteKeyW(Base(), u"t\\u"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegDeleteKeyW(Base(), u"t\\nothing"));
  EXPECT_EQ(ERROR_SUCCESS, plat::RegDeleteKeyW(Base(), u"t\\u\\v"));
  // k was opened before the delete and never closed, so the call gets a handle that is still open
  // but whose key is gone. That is reported differently from a closed handle, which gives
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(ERROR_KEY_DELETED, SetString(k.Get(), u"v", u"again"))
      << "a handle of a deleted key";

  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), u"t\\u\\w", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
  EXPECT_EQ(ERROR_SUCCESS, plat::RegDeleteTreeW(Base(), u"t"));
  plat::ScopedKey gone;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegOpenKeyExW(Base(), u"t", 0, KEY_READ, gone.Receive()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegDeleteTreeW(Base(), u"t"));

  // A null subkey empties the key and keeps it.
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), u"keep\\child", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
  // k refers to keep\child, so the parent needs a handle of its own.
  plat::ScopedKey keep;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(Base(), u"keep", 0, KEY_ALL_ACCESS, keep.Receive()));
  ASSERT_EQ(ERROR_SUCCESS, SetString(keep.Get(), u"v", u"value"));
  EXPECT_EQ(ERROR_SUCCESS, plat::RegDeleteTreeW(keep.Get(), nullptr));
  // Both counts start at 9 so that a call that left them unwritten could not pass for an empty
  // key.
  DWORD subkeys = 9, values = 9;
  EXPECT_EQ(ERROR_SUCCESS, plat::RegQueryInfoKeyW(keep.Get(), nullptr, nullptr, nullptr, &subkeys,
                                                  nullptr, nullptr, &values, nullptr, nullptr,
                                                  nullptr, nullptr));
  EXPECT_EQ(0u, subkeys);
  EXPECT_EQ(0u, values);
}

TEST_F(RegistryTest, EnumerationListsEverySubkeyOnce) {
  // The names mix upper and lower case to show that enumeration returns them as they were given.
  for (const char16_t* name : {u"One", u"two", u"Three"}) {
    plat::ScopedKey k;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), name, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                   nullptr, k.Receive(), nullptr));
  }
  std::vector<std::u16string> seen;
  // Indexes run up from 0 until ERROR_NO_MORE_ITEMS; any other failure ends the test instead of
  // looping on.
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    // Set again in each round: going in it is the buffer's capacity in characters, coming out it
    // is the name's length without the NUL.
    DWORD length = 64;
    const LSTATUS s =
        plat::RegEnumKeyExW(Base(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, s);
    seen.emplace_back(name, length);
  }
  // The test does not depend on the order of enumeration. Sorting is by code unit, so "Three" (T
  // is 0x54) comes before "two" (t is 0x74). A subkey listed twice would make the vector longer
  // and fail the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::u16string>{u"One", u"Three", u"two"}), seen);
  // The shortest names have three letters and need four units with the NUL, so two are too few
  // whichever key comes at index 0.
  char16_t tiny[2];
  DWORD length = 2;
  EXPECT_EQ(ERROR_MORE_DATA,
            plat::RegEnumKeyExW(Base(), 0, tiny, &length, nullptr, nullptr, nullptr, nullptr));
}

// Names are kept code unit by code unit, a surrogate without its partner and non-ASCII text
// included: the key stays usable through its handle and enumerates under the name it was given.
TEST_F(RegistryTest, NamesWithLoneSurrogatesAndNonAsciiTextAreKeptAsWritten) {
  // A high surrogate in the middle, a low one at the start, a valid pair followed by a non-ASCII
  // letter, and a high surrogate alone as the whole name.
  const std::u16string names[] = {u"lone\xD800high", u"\xDC00" u"low first", u"pair \xD83D\xDE00 \x00E9",
                                  u"\xDBFF"};
  for (const std::u16string& name : names) {
    plat::ScopedKey k;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), name.c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
    // The same text also serves as the value's name, so value names are checked along with key
    // names.
    ASSERT_EQ(ERROR_SUCCESS, SetString(k.Get(), name.c_str(), u"text"));
    std::u16string text;
    EXPECT_EQ(ERROR_SUCCESS, ReadString(k.Get(), name.c_str(), &text));
    EXPECT_EQ(u"text", text);
    char16_t back[64];
    DWORD length = 64;
    // Index 0 is sure to be this round's key because each round deletes its key at the end,
    // leaving Base() with one subkey at a time.
    ASSERT_EQ(ERROR_SUCCESS,
              plat::RegEnumKeyExW(Base(), 0, back, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(name, std::u16string(back, length));
    k.Reset();
    EXPECT_EQ(ERROR_SUCCESS, plat::RegDeleteTreeW(Base(), name.c_str()));
  }
}

TEST_F(RegistryTest, ClosedHandlesAndInjectedFaultsFail) {
  plat::ScopedKey k;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(Base(), u"c", 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, k.Receive(), nullptr));
  // The handle is closed through this copy while k still holds it, so k is emptied straight
  // afterwards; otherwise its destructor would close the same handle a second time.
  HKEY raw = k.Get();
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCloseKey(raw));
  *k.Receive() = nullptr;
  EXPECT_EQ(ERROR_INVALID_HANDLE, SetString(raw, u"v", u"x"));
  {
    // Base() is a valid key opened with full access, so the ERROR_ACCESS_DENIED below comes from
    // the injected fault. The braces end the fault before the value is read back.
    plat::fault::ScopedFault fault("RegSetValueExW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetString(Base(), u"v", u"x"));
  }
  std::u16string text;
  // The earlier write of v was aimed at the closed subkey, so a value found here could only come
  // from the call that was made to fail.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadString(Base(), u"v", &text)) << "nothing was written";
}

// HKCR shows a per-user class key in place of the machine-wide one.
TEST_F(RegistryTest, ClassesRootPrefersThePerUserKey) {
  // The part after the last backslash keeps the class name tied to this test's key: a path ending
  // in \42 would give KivTest.Merge.42. Without a backslash, rfind gives npos, npos + 1 wraps to 0
  // and the whole path is used.
  const std::u16string name = u"KivTest.Merge." + path_.substr(path_.rfind(u'\\') + 1);
  plat::ScopedKey machine, user, merged;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                                 (u"Software\\Classes\\" + name).c_str(), 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 machine.Receive(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS, SetString(machine.Get(), nullptr, u"machine"));
  // At this point only the machine-wide key exists, so HKCR has to fall back to it.
  ASSERT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ,
                                               merged.Receive()));
  std::u16string text;
  EXPECT_EQ(ERROR_SUCCESS, ReadString(merged.Get(), u"", &text));
  EXPECT_EQ(u"machine", text);

  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER,
                                                 (u"Software\\Classes\\" + name).c_str(), 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 user.Receive(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS, SetString(user.Get(), nullptr, u"user"));
  // Opened afresh now that the per-user key exists, since the handle above was obtained before
  // there was anything to prefer.
  ASSERT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ,
                                               merged.Receive()));
  EXPECT_EQ(ERROR_SUCCESS, ReadString(merged.Get(), u"", &text));
  merged.Reset();
  // The outcome is stored before the cleanup, so both class keys are gone before the skip or the
  // final check can end the test.
  const bool mergedView = text == u"user";
  plat::RegDeleteTreeW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + name).c_str());
  plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (u"Software\\Classes\\" + name).c_str());
#if defined(_WIN32)
  // Only a Windows host may skip. On the POSIX back end a view that is not merged is a failure.
  if (!mergedView) {
    GTEST_SKIP() << "this host's HKCR does not show HKCU\\Software\\Classes over the "
                    "machine-wide classes (wine keeps HKCR as the machine-wide key only)";
  }
#endif
  EXPECT_TRUE(mergedView) << "HKCR shows " << plat::Utf16ToUtf8(text);
}

#if !defined(_WIN32)
// A file that cannot be opened gives an empty string rather than a failure; the check on the size
// of the whole hive catches that case.
std::string HiveBytes(const std::string& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

// Replaces the entire file, since "wb" truncates it first. It returns void because the ASSERT
// macros need that, and a failed one leaves only this helper, not the calling test.
void WriteHive(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
}

// POSIX hive file: a hive cut at any byte, or damaged by hand, fails every call on it with
// ERROR_REGISTRY_CORRUPT and is left as it is (a change does not write a fresh tree over it);
// the class loader reports that the registry cannot be read. The other hive is not affected.
TEST_F(RegistryTest, ACutOrDamagedHiveFailsEveryCallAndIsLeftAsItIs) {
  plat::ScopedKey k;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                                 u"Software\\Classes\\CLSID\\{7A1C0E55-51D2-4B0E-9C11-5E3F08D1E504}\\InprocServer32",
                                                 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 k.Receive(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS, SetString(k.Get(), nullptr, u"/nowhere/server \u00fc.so"));
  k.Reset();
  const std::string hive = plat::posix::MachineRoot() + "/registry/machine.hive";
  const std::string whole = HiveBytes(hive);
  ASSERT_GT(whole.size(), 40u);
  std::vector<std::string> damaged;
  for (size_t cut = 1; cut < whole.size(); ++cut) damaged.push_back(whole.substr(0, cut));
  const std::vector<std::string> byHand = {
      "garbage\n", std::string("KIVHIVE 1\n\0\0\0\nEND\n", 18), "KIVHIVE 2\nK 0 \"\nEND\n",
      "KIVHIVE 1\nK 0 \"\nK 5 \"deep\nEND\n", "KIVHIVE 1\nK 0 \"\nK 0 \"\nEND\n",
      "KIVHIVE 1\nV \"orphan 1 00\nEND\n", "KIVHIVE 1\nK 0 \"\nK 1 \"%u12\nEND\n",
      "KIVHIVE 1\nK 0 \"\nK 1 \"%\nEND\n", "KIVHIVE 1\nK 0 \"\nK 1 \"%ZZ\nEND\n",
      "KIVHIVE 1\nK 0 \"\nK 99999999999999999999999 \"a\nEND\n", "KIVHIVE 1\nK 0 \"\nK 1 noquote\nEND\n",
      "KIVHIVE 1\nK 0 \"\nV \"x 1 0\nEND\n", "KIVHIVE 1\nK 0 \"\nV \"x 1 zz\nEND\n",
      "KIVHIVE 1\nK 0 \"\nEND\nK 1 \"after\n", "KIVHIVE 1\nK 0 \"\nEND\nEND\n",
      "KIVHIVE 1\nK 0 \"\nX what\nEND\n"};
  damaged.insert(damaged.end(), byHand.begin(), byHand.end());
  for (size_t i = 0; i < damaged.size(); ++i) {
    WriteHive(hive, damaged[i]);
    plat::ScopedKey opened;
    EXPECT_EQ(ERROR_REGISTRY_CORRUPT,
              plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, opened.Receive()))
        << "case " << i;
    EXPECT_EQ(ERROR_REGISTRY_CORRUPT,
              plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Fresh", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, opened.Receive(), nullptr))
        << "case " << i;
    EXPECT_EQ(ERROR_REGISTRY_CORRUPT, plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software"))
        << "case " << i;
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(REGDB_E_READREGDB,
              plat::CoCreateInstance({0x7A1C0E55, 0x51D2, 0x4B0E, {0x9C, 0x11, 0x5E, 0x3F, 0x08, 0xD1, 0xE5, 0x04}},
                                     nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object))
        << "case " << i;
    EXPECT_EQ(nullptr, object);
    EXPECT_TRUE(HiveBytes(hive) == damaged[i]) << "case " << i << " was written over";
    EXPECT_EQ(ERROR_SUCCESS, SetString(Base(), u"other hive", u"works")) << "case " << i;
  }
  WriteHive(hive, whole);
  EXPECT_EQ(ERROR_SUCCESS,
            plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                                 u"Software\\Classes\\CLSID\\{7A1C0E55-51D2-4B0E-9C11-5E3F08D1E504}"));
}
#endif

}  // namespace
