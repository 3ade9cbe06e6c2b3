// CreateDirectoryTree: which directories it asks the system to create, on a staged file
// system (the same on both back ends), and what it leaves on the real one.
#include <set>
#include <string>
#include <vector>

#include "folder/access.h"
#include "folder/directory.h"
#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "tests/support/scratch_dir.h"

namespace {

using kiv::CreateDirectoryTree;
using kiv::DirectoryCalls;
using kiv::DirectoryExists;
using kiv::ScopedDirectoryCalls;

// A staged file system: directories and files by name (without a trailing backslash), every
// CreateDirectoryW recorded.
struct Staged {
  // Entries must be spelled as Key returns them, or the lookups miss them.
  std::set<std::u16string> dirs;
  std::set<std::u16string> files;
  std::u16string madeMeanwhile;  // made by "someone else" just before this process asks
  std::u16string refused;        // CreateDirectoryW fails with ERROR_ACCESS_DENIED
  // Holds the paths exactly as passed, trailing backslash included, in call order and with failed
  // attempts, so a test can pin each request.
  std::vector<std::u16string> created;
};
// The replacement calls are plain functions without a context argument, so they reach the current
// case through this pointer. It must be set before they can run.
Staged* staged = nullptr;

std::u16string Key(const char16_t* path) {
  std::u16string k(path);
  if (!k.empty() && k.back() == u'\\') k.pop_back();
  return k;
}

// The order of the steps matters: record the request, let the other maker act, then refuse, and
// only then look for an existing name.
BOOL StagedCreate(const char16_t* path, void*) {
  staged->created.emplace_back(path);
  const std::u16string k = Key(path);
  // Inserted before the existence check, so this very request fails with ERROR_ALREADY_EXISTS
  // although the directory is now there, as when another process wins the race.
  if (k == Key(staged->madeMeanwhile.c_str())) staged->dirs.insert(k);
  if (k == Key(staged->refused.c_str())) {
    plat::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A file of that name gives the same error as a directory, as on the real system; only the
  // attributes tell the caller which one is in the way.
  if (staged->dirs.count(k) || staged->files.count(k)) {
    plat::SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  staged->dirs.insert(k);
  return TRUE;
}

DWORD StagedAttributes(const char16_t* path) {
  const std::u16string k = Key(path);
  if (staged->dirs.count(k)) return FILE_ATTRIBUTE_DIRECTORY;
  // What matters here is that the directory bit is absent.
  if (staged->files.count(k)) return FILE_ATTRIBUTE_ARCHIVE;
  plat::SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_FILE_ATTRIBUTES;
}

TEST(DirectoryTree, CreatesMissingAncestorsAndNeverTheRoot) {
  const struct {
    const char* what;
    const char16_t* path;
    std::set<std::u16string> dirs;
    std::set<std::u16string> files;
    std::u16string madeMeanwhile;
    std::u16string refused;
    // A vector and not a set, because parents must be asked for before their children.
    std::vector<std::u16string> created;
    bool result;
  } cases[] = {
      {"missing ancestors, parents first", u"D:\\one\\two\\three\\", {u"D:\\one"}, {}, u"", u"",
       {u"D:\\one\\two\\", u"D:\\one\\two\\three\\"}, true},
      {"a drive path without its drive", u"D:\\a\\b", {}, {}, u"", u"", {u"D:\\a\\", u"D:\\a\\b"},
       true},
      {"long-path drive path: prefix, letter, colon, backslash are the root",
       u"\\\\?\\D:\\a\\b\\", {}, {}, u"", u"", {u"\\\\?\\D:\\a\\", u"\\\\?\\D:\\a\\b\\"}, true},
      {"below a share", u"\\\\server\\share\\folder\\", {u"\\\\server\\share"}, {}, u"", u"",
       {u"\\\\server\\share\\folder\\"}, true},
      {"below a share that cannot be seen", u"\\\\server\\share\\a\\b", {}, {}, u"", u"",
       {u"\\\\server\\share\\a\\", u"\\\\server\\share\\a\\b"}, true},
      {"below a share, long-path form", u"\\\\?\\UNC\\server\\share\\folder\\", {}, {}, u"", u"",
       {u"\\\\?\\UNC\\server\\share\\folder\\"}, true},
      {"deeper below a share, long-path form", u"\\\\?\\UNC\\server\\share\\a\\b\\", {}, {}, u"",
       u"", {u"\\\\?\\UNC\\server\\share\\a\\", u"\\\\?\\UNC\\server\\share\\a\\b\\"}, true},
      {"relative without separators", u"abc", {}, {}, u"", u"", {u"abc"}, true},
      {"relative with separators", u"a\\b\\c", {}, {}, u"", u"", {u"a\\", u"a\\b\\", u"a\\b\\c"},
       true},
      {"an existing directory", u"D:\\one\\", {u"D:\\one"}, {}, u"", u"", {}, true},
      {"a file in the way", u"D:\\one\\file\\sub\\", {u"D:\\one"}, {u"D:\\one\\file"}, u"", u"",
       {u"D:\\one\\file\\"}, false},
      {"an ancestor that may not be made", u"D:\\no\\sub", {}, {}, u"", u"D:\\no\\",
       {u"D:\\no\\"}, false},
      {"made meanwhile by someone else", u"D:\\one\\two\\", {u"D:\\one"}, {}, u"D:\\one\\two\\",
       u"", {u"D:\\one\\two\\"}, true},
      {"an ancestor made meanwhile", u"D:\\one\\two\\three", {u"D:\\one"}, {}, u"D:\\one\\two\\",
       u"", {u"D:\\one\\two\\", u"D:\\one\\two\\three"}, true},
      {"made meanwhile directly below the root: only this call's creation counts", u"D:\\new",
       {}, {}, u"D:\\new", u"", {u"D:\\new"}, false},
      {"empty", u"", {}, {}, u"", u"", {}, false},
      {"null", nullptr, {}, {}, u"", u"", {}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy, so directories made in one case cannot leak into the
    // next.
    Staged s{c.dirs, c.files, c.madeMeanwhile, c.refused, {}};
    staged = &s;
    // Redirects the directory calls for this iteration, so no case touches the disk.
    const ScopedDirectoryCalls calls(DirectoryCalls{&StagedCreate, &StagedAttributes});
    EXPECT_EQ(c.result, CreateDirectoryTree(c.path)) << c.what;
    EXPECT_EQ(c.created, s.created) << c.what;
    staged = nullptr;
  }
}

// The same on the real file system of each back end.
class DirectoryTreeOnDisk : public kivtest::ScratchDirTest {};

// Global for the same reason as staged: the replacement call is a plain function.
std::u16string meanwhileTarget;
BOOL CreateAfterSomeoneElse(const char16_t* path, void* sa) {
  // The first call plays the other process. The one below then finds the directory existing and
  // fails, and its result is what the caller sees; other paths are created just once.
  if (Key(path) == Key(meanwhileTarget.c_str())) plat::CreateDirectoryW(path, nullptr);
  return plat::CreateDirectoryW(path, sa);
}

TEST_F(DirectoryTreeOnDisk, DrivePathsLongPathsRelativePathsAndObstacles) {
  EXPECT_TRUE(CreateDirectoryTree(P(u"one\\two\\three\\").c_str()));
  EXPECT_TRUE(DirectoryExists(P(u"one\\two\\three").c_str()));
  // The prefix is put before an absolute path, and the same directory is then looked up without
  // it.
  EXPECT_TRUE(CreateDirectoryTree((u"\\\\?\\" + P(u"long\\a\\b")).c_str()));
  EXPECT_TRUE(DirectoryExists(P(u"long\\a\\b").c_str()));

  HANDLE h = plat::CreateFileW(P(u"file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  plat::CloseHandle(h);
  // A file fails the call both as an ancestor and as the last component.
  EXPECT_FALSE(CreateDirectoryTree(P(u"file\\sub").c_str()));
  EXPECT_FALSE(CreateDirectoryTree(P(u"file").c_str()));

  // The current directory belongs to the whole process, so it is saved here and put back once the
  // relative paths have been made.
  char16_t saved[MAX_PATH];
  ASSERT_GT(plat::GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(plat::SetCurrentDirectoryW(Dir().c_str()));
  EXPECT_TRUE(CreateDirectoryTree(u"rel"));
  EXPECT_TRUE(CreateDirectoryTree(u"rel\\x\\y"));
  ASSERT_TRUE(plat::SetCurrentDirectoryW(saved));
  EXPECT_TRUE(DirectoryExists(P(u"rel\\x\\y").c_str()));

  // Beyond MAX_PATH only the long-path form reaches the file system.
  std::u16string deep = u"\\\\?\\" + P(u"deep");
  while (deep.size() < 300) deep += u"\\component-of-thirty-characters";
  // Each round of the loop adds 31 characters until the path has at least 300, beyond the 260 of
  // MAX_PATH, while each added component stays short enough for a file system.
  EXPECT_TRUE(CreateDirectoryTree((deep + u"\\").c_str()));
  EXPECT_TRUE(DirectoryExists(deep.c_str()));
  // Creating a file inside shows that the deep directory can be used, not just seen.
  HANDLE deepFile = plat::CreateFileW((deep + u"\\UidTsb.dat").c_str(), GENERIC_WRITE, 0,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, deepFile);
  plat::CloseHandle(deepFile);

  // The parent is missing as well, so the tree must make it first; only the leaf meets the rival.
  meanwhileTarget = P(u"meanwhile\\leaf");
  {
    // Attributes still come from the real system, so the check after the lost race sees what is on
    // disk.
    const ScopedDirectoryCalls calls(DirectoryCalls{&CreateAfterSomeoneElse, &plat::GetFileAttributesW});
    EXPECT_TRUE(CreateDirectoryTree(meanwhileTarget.c_str()));
  }
  EXPECT_TRUE(DirectoryExists(meanwhileTarget.c_str()));
}

TEST_F(DirectoryTreeOnDisk, FailingDirectoryCreationMakesTheFolderUnready) {
  const std::u16string folder = P(u"a\\b\\");
  {
    // Two levels are missing, a and a\b. With 0 as the third argument the very first creation
    // fails, so not even a may remain.
    plat::fault::ScopedFault fault("CreateDirectoryW", ERROR_ACCESS_DENIED, 0, 0);
    EXPECT_FALSE(CreateDirectoryTree(folder.c_str()));
    // EnsureFolderAccess makes missing directories itself, so it has to pass on the failure.
    EXPECT_FALSE(kiv::EnsureFolderAccess(folder.c_str()));
  }
  EXPECT_FALSE(DirectoryExists(P(u"a").c_str()));
  {
    // Only the last level fails: the parent stays, the folder is not ready.
    plat::fault::ScopedFault fault("CreateDirectoryW", ERROR_DISK_FULL, 1, 0);
    // Here the third argument is 1: a is created and a\b fails.
    EXPECT_FALSE(kiv::EnsureFolderAccess(folder.c_str()));
  }
  // Ancestors already made are not removed after a failure.
  EXPECT_TRUE(DirectoryExists(P(u"a").c_str()));
  EXPECT_FALSE(DirectoryExists(folder.c_str()));
}

}  // namespace
