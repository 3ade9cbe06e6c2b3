// POSIX back end: Windows paths onto the machine root and back.
#if !defined(_WIN32)
#include "platform/posix/path_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/posix/root.h"
#include "tests/support/forked_child.h"

namespace {

using plat::posix::MachineRoot;
using plat::posix::MapPath;
using plat::posix::OpenParent;
using plat::posix::ParentDirectory;
using plat::posix::UnmapPath;

TEST(PosixPaths, WindowsPathsMapBelowTheMachineRoot) {
  const std::string root = MachineRoot();
  ::mkdir((root + "/unc").c_str(), 0755);
  ::mkdir((root + "/unc/srv").c_str(), 0755);
  ::mkdir((root + "/unc/srv/share").c_str(), 0755);
  struct Case {
    std::u16string path;
    std::string posix;  // empty: the mapping fails with error
    DWORD error;
  };
  const Case cases[] = {
      {u"C:\\ProgramData\\x", root + "/drives/c/ProgramData/x", 0},
      {u"c:/ProgramData/x/", root + "/drives/c/ProgramData/x/", 0},
      {u"C:", root + "/drives/c", 0},
      {u"C:\\", root + "/drives/c", 0},
      {u"\\\\?\\C:\\a\\b", root + "/drives/c/a/b", 0},
      {u"\\\\?\\UNC\\srv\\share\\a", root + "/unc/srv/share/a", 0},
      {u"\\\\srv\\share\\a\\b\\", root + "/unc/srv/share/a/b/", 0},
      {u"\\\\srv\\share", root + "/unc/srv/share", 0},
      {u"C:\\a\\.\\b\\..\\..\\..\\c", root + "/drives/c/c", 0},  // never above the drive
      {u"\\\\srv\\share\\..\\..\\etc", root + "/unc/srv/share/etc", 0},
      {u"Z:\\etc\\hosts", "/etc/hosts", 0},
      {u"rel\\a", "rel/a", 0},
      {u"..\\a", "../a", 0},
      {u"Q:\\x", "", ERROR_PATH_NOT_FOUND},
      {u"\\\\srv\\other\\x", "", ERROR_BAD_NETPATH},
      {u"\\\\srv", "", ERROR_BAD_NETPATH},
      {u"C:\\a|b", "", ERROR_INVALID_NAME},
      {u"", "", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::string out;
    DWORD error = 0;
    const bool ok = MapPath(c.path, out, error);
    EXPECT_EQ(c.posix.empty(), !ok) << c.posix;
    if (ok) {
      EXPECT_EQ(c.posix, out);
    } else {
      EXPECT_EQ(c.error, error) << c.posix;
    }
  }
}

TEST(PosixPaths, PosixPathsMapBackToWindowsForm) {
  const std::string root = MachineRoot();
  EXPECT_EQ(u"C:\\", UnmapPath(root + "/drives/c"));
  EXPECT_EQ(u"C:\\ProgramData\\x", UnmapPath(root + "/drives/c/ProgramData/x"));
  EXPECT_EQ(u"\\\\srv\\share\\a", UnmapPath(root + "/unc/srv/share/a"));
  EXPECT_EQ(u"Z:\\usr\\lib", UnmapPath("/usr/lib"));
  EXPECT_EQ(u"Z:\\", UnmapPath("/"));
}

TEST(PosixPaths, ShareFoldersAreUsableThroughBothForms) {
  const std::string root = MachineRoot();
  ::mkdir((root + "/unc").c_str(), 0755);
  ::mkdir((root + "/unc/srv").c_str(), 0755);
  ::mkdir((root + "/unc/srv/share").c_str(), 0755);
  ::rmdir((root + "/unc/srv/share/one").c_str());  // left by an earlier run of this test
  EXPECT_TRUE(plat::CreateDirectoryW(u"\\\\srv\\share\\one", nullptr));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY,
            plat::GetFileAttributesW(u"\\\\?\\UNC\\srv\\share\\one") & FILE_ATTRIBUTE_DIRECTORY);
  struct stat st;
  EXPECT_EQ(0, ::stat((root + "/unc/srv/share/one").c_str(), &st));
}


// Below a drive or share folder no step of a path may be a link, however the path is written;
// the drive folders themselves, and paths elsewhere (Z:), follow links.
TEST(PosixPaths, LinksBelowADriveAreRefusedAtEveryStep) {
  const std::string root = MachineRoot();
  const std::string c = root + "/drives/c";
  ::mkdir((c + "/links").c_str(), 0755);
  ::mkdir((c + "/links/real").c_str(), 0755);
  ::symlink("real", (c + "/links/link").c_str());
  ::symlink((c + "/links").c_str(), (root + "/drives/l").c_str());  // drive L: is a link
  ::symlink((c + "/links/real").c_str(), (root + "/outside").c_str());
  struct stat real;
  ASSERT_EQ(0, ::stat((c + "/links/real").c_str(), &real));
  auto parentOf = [](const std::string& path, ParentDirectory& parent) {
    errno = 0;
    return OpenParent(path, parent) ? 0 : errno;
  };
  auto isReal = [&](const ParentDirectory& parent) {
    struct stat st;
    return ::fstat(parent.fd.Get(), &st) == 0 && st.st_ino == real.st_ino;
  };
  ParentDirectory parent;
  EXPECT_EQ(0, parentOf(c + "/links/real/f", parent));
  EXPECT_TRUE(isReal(parent));
  EXPECT_TRUE(parent.guarded);
  EXPECT_EQ("f", parent.leaf);
  EXPECT_EQ(ELOOP, parentOf(c + "/links/link/f", parent));
  EXPECT_EQ(ELOOP, parentOf(c + "/links/link/real/f", parent));
  EXPECT_EQ(0, parentOf(c + "/links/link", parent));  // the link itself is the leaf
  EXPECT_EQ("link", parent.leaf);
  EXPECT_EQ(0, parentOf(root + "/drives/l/real/f", parent));
  EXPECT_TRUE(isReal(parent));
  EXPECT_EQ(0, parentOf(root + "/outside/f", parent));
  EXPECT_TRUE(isReal(parent));
  EXPECT_FALSE(parent.guarded);
  EXPECT_EQ(ENOENT, parentOf(c + "/links/none/f", parent));

  char saved[4096];
  ASSERT_NE(nullptr, ::getcwd(saved, sizeof saved));
  ASSERT_EQ(0, ::chdir((c + "/links").c_str()));
  EXPECT_EQ(ELOOP, parentOf("link/f", parent));
  EXPECT_EQ(0, parentOf("real/f", parent));
  EXPECT_TRUE(isReal(parent));
  // ".." is resolved by name and never climbs above the drive.
  EXPECT_EQ(0, parentOf("../../../../links/real/f", parent));
  EXPECT_TRUE(isReal(parent));
  ASSERT_EQ(0, ::chdir(saved));
}

// A level of the drives is made while other processes start: under a tight umask none may see
// it closed to other accounts, nor may a maker killed part way leave it so (the next process
// finds it existing and would not set the mode). The killed maker stands for both.
TEST(PosixPaths, ADriveFolderIsNeverSeenHalfMade) {
  const std::string level = MachineRoot() + "/half-made-drive";
  const mode_t savedMask = ::umask(077);
  ASSERT_TRUE(
      kivtest::EndsAtPoint("DriveFolderMade", [&] { plat::posix::MakeDriveFolder(level); }));
  struct stat st {};
  if (::lstat(level.c_str(), &st) == 0) {
    EXPECT_EQ(0755u, st.st_mode & 07777) << "the killed maker left a drive folder half made";
  }
  plat::posix::MakeDriveFolder(level);
  ::umask(savedMask);
  ASSERT_EQ(0, ::lstat(level.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  ::rmdir(level.c_str());
}

}  // namespace
#endif
