// The data folder's path and the existence tests.
#include <string>

#include "folder/directory.h"
#include "folder/special_folder.h"
#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/shell.h"
#include "tests/support/scratch_dir.h"

namespace {

using kiv::BuildSpecialFolderPath;
using kiv::DirectoryExists;
using kiv::FileExists;
using kiv::GetLongPathPrefixLength;

// Ends with a backslash, so the built path must not gain a second one; the A\B case below covers a
// relative path without it.
constexpr char16_t kDataFolder[] = u"Tesqua Corporation\\Pellamar\\UID\\";

// The UNC prefix counts as 7, without the backslash that must follow it. For
// \\?\UNC\server\share\x the rest is therefore \server\share\x, still starting with a separator.
TEST(LongPathPrefix, LengthOfTheLongPathPrefix) {
  const struct {
    const char16_t* path;
    size_t length;
  } cases[] = {
      {u"\\\\?\\C:\\ProgramData\\x", 4},
      {u"\\\\?\\UNC\\server\\share\\x", 7},
      {u"\\\\?\\UNC\\", 7},    // eight characters: the UNC form
      {u"\\\\?\\UNC", 4},      // seven: too short for it
      {u"\\\\?\\", 4},
      {u"\\\\?", 0},           // three characters
      {u"C:\\ProgramData", 0},
      {u"\\\\server\\share", 0},
      {u"\\\\.\\C:\\x", 0},
      {u"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    // A null path cannot be converted for the message, so it is named instead.
    EXPECT_EQ(c.length, GetLongPathPrefixLength(c.path))
        << (c.path ? plat::Utf16ToUtf8(c.path) : "null");
  }
}

class ExistenceTests : public kivtest::ScratchDirTest {};

// An existing object must satisfy just one of the two tests, and a missing name neither.
TEST_F(ExistenceTests, FilesAndDirectoriesAreToldApart) {
  HANDLE h = plat::CreateFileW(P(u"file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  plat::CloseHandle(h);
  EXPECT_TRUE(DirectoryExists(Dir().c_str()));
  // A trailing backslash or the long-path prefix must not change the answer.
  EXPECT_TRUE(DirectoryExists((Dir() + u"\\").c_str()));
  EXPECT_TRUE(DirectoryExists((u"\\\\?\\" + Dir()).c_str()));
  EXPECT_FALSE(FileExists(Dir().c_str()));
  EXPECT_TRUE(FileExists(P(u"file").c_str()));
  EXPECT_FALSE(DirectoryExists(P(u"file").c_str()));
  EXPECT_FALSE(FileExists(P(u"none").c_str()));
  EXPECT_FALSE(DirectoryExists(P(u"none").c_str()));
  EXPECT_FALSE(DirectoryExists(u""));
  EXPECT_FALSE(DirectoryExists(nullptr));
  EXPECT_FALSE(FileExists(u""));
}

class SpecialFolderPath : public ::testing::Test {
 protected:
  static std::u16string CurrentDirectory() {
    char16_t buffer[MAX_PATH];
    const DWORD n = plat::GetCurrentDirectoryW(MAX_PATH, buffer);
    std::u16string path(buffer, n);
    if (path.empty() || path.back() != u'\\') path += u'\\';
    return path;
  }
};

TEST_F(SpecialFolderPath, CommonApplicationDataWithTheRelativePath) {
  // The old content must be replaced, not extended.
  std::u16string path = u"old";
  EXPECT_TRUE(BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, path, kDataFolder));
  EXPECT_EQ(u"C:\\ProgramData\\Tesqua Corporation\\Pellamar\\UID\\", path);
  EXPECT_TRUE(BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, path, u"A\\B"));
  EXPECT_EQ(u"C:\\ProgramData\\A\\B\\", path);  // a backslash is appended
  // Without a relative path the result is the folder itself, still ending in a backslash.
  EXPECT_TRUE(BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, path, nullptr));
  EXPECT_EQ(u"C:\\ProgramData\\", path);
  EXPECT_TRUE(DirectoryExists(u"C:\\ProgramData"));
}

TEST_F(SpecialFolderPath, WithoutTheShellFolderTheCurrentDirectoryIsUsed) {
  // Read before the loop, because some cases make GetCurrentDirectoryW fail.
  const std::u16string current = CurrentDirectory();
  const struct {
    const char* failing;
    bool currentDirectoryFails;
    // The fallback is the current directory alone, without the relative path. If that fails too,
    // the result depends on the shell call that failed: empty for the first, the relative path
    // behind a single backslash for the second.
    std::u16string expected;
  } cases[] = {
      {"SHGetSpecialFolderLocation", false, current},
      {"SHGetPathFromIDListW", false, current},
      {"SHGetSpecialFolderLocation", true, u""},
      {"SHGetPathFromIDListW", true, u"\\Tesqua Corporation\\Pellamar\\UID\\"},
  };
  for (const auto& c : cases) {
    plat::fault::ScopedFault shell(c.failing, ERROR_FILE_NOT_FOUND);
    // The object is built in each case; the name "none" matches no call made here, so that fault
    // stays idle.
    plat::fault::ScopedFault current_directory(
        c.currentDirectoryFails ? "GetCurrentDirectoryW" : "none", ERROR_ACCESS_DENIED, 0, 0);
    std::u16string path = u"old";
    // False even where a fallback path is delivered, so the caller can tell it from the real
    // folder.
    EXPECT_FALSE(BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, path, kDataFolder)) << c.failing;
    EXPECT_EQ(c.expected, path) << c.failing << " " << c.currentDirectoryFails;
    // Proves that the failing shell call was reached, and not repeated.
    EXPECT_EQ(1u, shell.Fired());
  }
}

}  // namespace
