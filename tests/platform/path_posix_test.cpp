// POSIX back end: Windows paths onto the machine root and back.
#if !defined(_WIN32)
#include "platform/posix/path_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/posix/root.h"

namespace {

using plat::posix::MachineRoot;
using plat::posix::MapPath;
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

}  // namespace
#endif
