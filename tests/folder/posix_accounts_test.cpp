// POSIX back end: the permissions follow the access list, so a data folder made ready by one
// account can be used by every other account.
#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "folder/access.h"
#include "folder/dacl.h"
#include "folder/directory.h"
#include "folder/special_folder.h"
#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/posix/path_posix.h"
#include "platform/posix/root.h"
#include "platform/posix/security_posix.h"
#include "platform/security.h"
#include "platform/shell.h"
#include "tests/support/forked_child.h"
#include "tests/support/real_accounts.h"
#include "tests/support/scratch_dir.h"

namespace {

mode_t ModeOf(const std::u16string& path) {
  std::string posix;
  DWORD error = 0;
  struct stat st {};
  if (!plat::posix::MapPath(path, posix, error) || ::stat(posix.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

class PosixPermissions : public kivtest::ScratchDirTest {};

TEST_F(PosixPermissions, PermissionBitsFollowTheList) {
  const mode_t saved = ::umask(077);  // the strictest umask: the list must open the folder
  const std::u16string folder = P(u"UID\\");
  ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_EQ(0700, ModeOf(folder));
  kiv::CDacl plain;
  ASSERT_TRUE(kiv::ReadDacl(folder.c_str(), plain));  // the list that the bits describe
  ASSERT_TRUE(kiv::EnsureFolderAccess(folder.c_str()));
  EXPECT_EQ(0777, ModeOf(folder));
  HANDLE h = plat::CreateFileW((folder + u"UidTsb.dat").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  plat::CloseHandle(h);
  EXPECT_EQ(0666, ModeOf(folder + u"UidTsb.dat"));  // inherited: read, write for all, run for none
  ASSERT_TRUE(plat::CreateDirectoryW((folder + u"sub").c_str(), nullptr));
  EXPECT_EQ(0777, ModeOf(folder + u"sub"));
  ASSERT_TRUE(plat::CopyFileW((folder + u"UidTsb.dat").c_str(), (folder + u"copy").c_str(), TRUE));
  EXPECT_EQ(0666, ModeOf(folder + u"copy"));

  // Outside the folder nothing is inherited: the umask decides.
  h = plat::CreateFileW(P(u"outside").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  plat::CloseHandle(h);
  EXPECT_EQ(0600, ModeOf(P(u"outside")));

  // A deny entry ahead of the allow entry takes the right away from the others.
  kiv::CDacl dacl;
  ASSERT_TRUE(kiv::ReadDacl(folder.c_str(), dacl));
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(plat::AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone));
  kiv::CDacl denied;
  denied.AddEntry(ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, everyone);
  for (const auto& e : dacl.Entries()) denied.AddEntry(e.Type(), e.Flags(), e.Mask(), e.Sid());
  plat::FreeSid(everyone);
  std::vector<BYTE> acl;
  ASSERT_TRUE(denied.Build(acl));
  std::u16string name = folder;
  ASSERT_EQ(0u, plat::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, reinterpret_cast<PACL>(acl.data()),
                                            nullptr));
  EXPECT_EQ(0755, ModeOf(folder));  // the owner keeps write; the others lose it
  ASSERT_EQ(0u, plat::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0777, ModeOf(folder));  // no list: everything allowed
  ::umask(saved);
}

// The stored list is checked before use: anyone who may write the object may write it.
TEST_F(PosixPermissions, DamagedStoredListsAreRefusedOrSkipped) {
  const std::u16string folder = P(u"damaged");
  ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
  std::string posix;
  DWORD error = 0;
  ASSERT_TRUE(plat::posix::MapPath(folder, posix, error));
  const std::string bogus[] = {
      std::string("XXXX\1", 5),                             // wrong marker
      std::string("KVD1\1\2\0\40\0", 8),                 // a list cut short
      std::string("KVD1\7", 5),                             // unknown kind
  };
  for (const std::string& value : bogus) {
    ASSERT_EQ(0, ::setxattr(posix.c_str(), "user.kiv.dacl", value.data(), value.size(), 0));
    kiv::CDacl dacl;
    plat::SetLastError(0);
    EXPECT_FALSE(kiv::ReadDacl(folder.c_str(), dacl));
    EXPECT_EQ(DWORD{ERROR_INVALID_SECURITY_DESCR}, plat::GetLastError());
    EXPECT_FALSE(kiv::EnsureFolderAccess(folder.c_str()));
  }
  // A well-formed list whose object entry is too short for its fields: nothing is read past
  // it, and nothing inherits from it.
  std::string list("KVD1\1", 5);
  const BYTE acl[] = {ACL_REVISION_DS, 0, 12, 0, 1, 0, 0, 0,
                      ACCESS_ALLOWED_OBJECT_ACE_TYPE, OBJECT_INHERIT_ACE, 4, 0};
  list.append(reinterpret_cast<const char*>(acl), sizeof acl);
  ASSERT_EQ(0, ::setxattr(posix.c_str(), "user.kiv.dacl", list.data(), list.size(), 0));
  kiv::CDacl dacl;
  EXPECT_FALSE(kiv::ReadDacl(folder.c_str(), dacl));  // the entry lacks its mask
  HANDLE h = plat::CreateFileW((folder + u"\\f").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  plat::CloseHandle(h);
}

// Runs fn in a child process as uid/gid; its exit code: 0 for success, else the failing step.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(077);  // the strictest: only the access lists may open what the account makes
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A uid that no account of this machine has, and its twin for the group.
uid_t UnusedId(uid_t from) {
  for (uid_t id = from; id < from + 1000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
  return 0;
}

bool WriteFileAt(const std::u16string& path, DWORD disposition, const char* text) {
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = plat::SetFilePointer(h, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
                  plat::WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written,
                                  nullptr) &&
                  written == std::strlen(text);
  return plat::CloseHandle(h) && ok;
}

TEST(PosixAccounts, AFolderMadeReadyByOneAccountServesAnother) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as two accounts needs root (setuid to two unused uids in forked "
                    "children); run the tests as root to include this case";
  }
  const uid_t first = UnusedId(61000);
  const uid_t second = UnusedId(first + 1);
  ASSERT_NE(0u, first);
  ASSERT_NE(0u, second);
  // Both accounts must be able to reach the machine root (a private directory in /tmp).
  ASSERT_EQ(0, ::chmod(plat::posix::MachineRoot().c_str(), 0755));
  std::u16string dataFolder;
  ASSERT_TRUE(kiv::BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, dataFolder,
                                          u"Tesqua Corporation\\Pellamar\\UID\\"));
  const std::u16string data = dataFolder + u"UidTsb.dat";
  const std::u16string fresh = dataFolder + u"UidTsb.dat.new";
  const std::u16string backup = dataFolder + u"UidTsb.dat.bak";
  const std::u16string plainFolder = u"C:\\ProgramData\\Plain\\";

  // The first account makes the data folder ready and writes the data file; it also makes a
  // folder without the access step, as a control.
  EXPECT_EQ(0, RunAs(first, first, [&] {
    if (!kiv::EnsureFolderAccess(dataFolder.c_str())) return 1;
    if (!WriteFileAt(data, CREATE_ALWAYS, "first\n")) return 2;
    if (!kiv::EnsureFileAccess(data.c_str())) return 3;
    if (!kiv::CreateDirectoryTree(plainFolder.c_str())) return 4;
    return 0;
  }));

  // The second account writes the first one's file, saves a new one beside it, renames and
  // deletes the first one's file, and finds the folder ready without changing it.
  EXPECT_EQ(0, RunAs(second, second, [&] {
    if (!WriteFileAt(data, OPEN_EXISTING, "second\n")) return 1;
    if (!WriteFileAt(fresh, CREATE_ALWAYS, "new table\n")) return 2;
    if (!kiv::EnsureFileAccess(fresh.c_str())) return 3;
    if (!plat::MoveFileW(data.c_str(), backup.c_str())) return 4;
    if (!plat::MoveFileW(fresh.c_str(), data.c_str())) return 5;
    if (!plat::DeleteFileW(backup.c_str())) return 6;
    if (!kiv::EnsureFolderAccess(dataFolder.c_str())) return 7;
    if (!plat::CopyFileW(data.c_str(), backup.c_str(), FALSE)) return 8;
    // Modify grants no right to change the list.
    kiv::CDacl dacl;
    if (!kiv::ReadDacl(dataFolder.c_str(), dacl)) return 9;
    std::vector<BYTE> acl;
    if (!dacl.Build(acl)) return 10;
    std::u16string name = dataFolder;
    if (plat::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, reinterpret_cast<PACL>(acl.data()),
                                    nullptr) != ERROR_ACCESS_DENIED)
      return 11;
    // The control: a folder without the entry refuses the second account.
    if (WriteFileAt(plainFolder + u"x", CREATE_ALWAYS, "x")) return 12;
    if (plat::GetLastError() != ERROR_ACCESS_DENIED) return 13;
    return 0;
  }));

  // And back: the first account reads and removes what the second one left.
  EXPECT_EQ(0, RunAs(first, first, [&] {
    HANDLE h = plat::CreateFileW(data.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    char buffer[32] = {};
    DWORD got = 0;
    const bool read = plat::ReadFile(h, buffer, sizeof buffer, &got, nullptr) &&
                      std::string(buffer, got) == "new table\n";
    plat::CloseHandle(h);
    if (!read) return 2;
    if (!plat::DeleteFileW(backup.c_str())) return 3;
    if (!plat::DeleteFileW(data.c_str())) return 4;
    return 0;
  }));
}

// Runs fn in a child process of this account that a stuck call cannot hold up: after 10 s it
// ends by SIGALRM. Its exit code: 0 for success, else the failing step; 200 when it stuck.
int RunBounded(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A file or folder of root's outside the data folder, and whether it is as it was made.
struct RootsOwn {
  std::string path;
  bool directory;
  explicit RootsOwn(const std::string& name, bool isDirectory)
      : path(plat::posix::MachineRoot() + "/" + name), directory(isDirectory) {
    if (directory) {
      EXPECT_EQ(0, ::mkdir(path.c_str(), 0700));
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(9, ::write(fd, "root only", 9));
      ::close(fd);
    }
  }
  // Mode, contents and attributes unchanged; nothing made inside.
  bool Untouched() const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0 ||
        (st.st_mode & 07777) != (directory ? 0700u : 0600u))
      return false;
    char attribute[8];
    if (::getxattr(path.c_str(), "user.kiv.dacl", attribute, sizeof attribute) >= 0) return false;
    if (directory) return st.st_nlink == 2;  // no folder made inside
    char text[16] = {};
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return n == 9 && std::string(text, 9) == "root only";
  }
};

std::string Posix(const std::u16string& path) {
  std::string posix;
  DWORD error = 0;
  EXPECT_TRUE(plat::posix::MapPath(path, posix, error));
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  return posix;
}

// A second name of root's file, put into the data folder as a save's new copy: root's save
// must neither truncate it (CreateFileW overwriting, CopyFileW onto it) nor give it to every
// account (the access step). The kernel lets a member make such a link where
// fs.protected_hardlinks is 0; elsewhere root makes it, standing for that member.
TEST(PosixAccounts, AFileWithASecondNameIsNeitherTruncatedNorOpenedUp) {
  kivtest::RealAccounts accounts;
  kivtest::RealAccount member;
  std::string why;
  if (!accounts.MakeGroup("kivtg", &why) || !accounts.MakeAccount("kivtm", true, &member, &why)) {
    GTEST_SKIP() << why;
  }
  const std::string base = plat::posix::MachineRoot();
  struct stat baseStat {};
  ASSERT_EQ(0, ::stat(base.c_str(), &baseStat));
  ASSERT_EQ(0, ::chmod(base.c_str(), 0755));
  std::u16string dataFolder;
  ASSERT_TRUE(kiv::BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, dataFolder,
                                          u"Tesqua Corporation\\Linked\\UID\\"));
  ASSERT_TRUE(kiv::EnsureFolderAccess(dataFolder.c_str()));
  const std::u16string fresh = dataFolder + u"UidTsb.dat.new";
  const std::u16string data = dataFolder + u"UidTsb.dat";
  ASSERT_TRUE(WriteFileAt(data, CREATE_ALWAYS, "table\n"));
  const RootsOwn secret("linked-secret", false);
  std::ifstream hardlinks("/proc/sys/fs/protected_hardlinks");
  int protectedLinks = 1;
  hardlinks >> protectedLinks;
  const std::string link = Posix(fresh);
  if (protectedLinks == 0) {
    EXPECT_EQ(0, kivtest::RunAsAccount(member, [&] {
      return ::link(secret.path.c_str(), link.c_str()) == 0 ? 0 : 1;
    }));
  } else {
    ASSERT_EQ(0, ::link(secret.path.c_str(), link.c_str()));
  }
  // Nor written where it is (the appended save opens its copy so, after copying the data
  // file onto it): a link raced in between the two steps would take root's line.
  for (DWORD disposition : {DWORD{CREATE_ALWAYS}, DWORD{TRUNCATE_EXISTING}, DWORD{OPEN_EXISTING},
                            DWORD{OPEN_ALWAYS}}) {
    HANDLE h = plat::CreateFileW(fresh.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h) << disposition;
    EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, plat::GetLastError()) << disposition;
    if (h != INVALID_HANDLE_VALUE) plat::CloseHandle(h);
  }
  EXPECT_FALSE(plat::CopyFileW(data.c_str(), fresh.c_str(), FALSE));
  EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, plat::GetLastError());
  EXPECT_FALSE(kiv::EnsureFileAccess(fresh.c_str()));
  EXPECT_TRUE(secret.Untouched());
  // Opening it as it is, to read, is no overwrite: allowed, as on Windows.
  HANDLE h = plat::CreateFileW(fresh.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  if (h != INVALID_HANDLE_VALUE) plat::CloseHandle(h);
  ::unlink(link.c_str());
  ::unlink(secret.path.c_str());
  ::chmod(base.c_str(), baseStat.st_mode & 07777);
}

// Another account can put links into the data folder, or a link in place of a folder of the
// data path below C:\ProgramData (where every account may make folders). A save by root must
// then neither write nor open up root's files or folders: the calls refuse a link at every
// step below the drive, and change modes and lists only through what they opened.
TEST(PosixAccounts, LinksPlantedByAnotherAccountAreNotFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "planting links as another account needs root (setuid to an unused uid in a "
                    "forked child); run the tests as root to include this case";
  }
  const uid_t other = UnusedId(62000);
  ASSERT_NE(0u, other);
  ASSERT_EQ(0, ::chmod(plat::posix::MachineRoot().c_str(), 0755));
  const RootsOwn file("roots-file", false), folder("roots-folder", true);
  const RootsOwn elsewhere("roots-other-folder", true);
  std::u16string dataFolder, linkedTree;
  ASSERT_TRUE(kiv::BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, dataFolder,
                                          u"Tesqua Links\\Pellamar\\UID\\"));
  ASSERT_TRUE(kiv::BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, linkedTree,
                                          u"Tesqua Linked\\Pellamar\\UID\\"));
  ASSERT_TRUE(kiv::EnsureFolderAccess(dataFolder.c_str()));  // open to every account
  const std::u16string data = dataFolder + u"UidTsb.dat";
  ASSERT_TRUE(WriteFileAt(data, CREATE_ALWAYS, "table\n"));
  const std::u16string fresh = dataFolder + u"UidTsb.dat.new";
  const std::u16string backup = dataFolder + u"UidTsb.dat.bak";
  const std::u16string sub = dataFolder + u"Logs";

  EXPECT_EQ(0, RunAs(other, other, [&] {
    if (::symlink(file.path.c_str(), Posix(fresh).c_str()) != 0) return 1;
    if (::symlink(file.path.c_str(), Posix(backup).c_str()) != 0) return 2;
    if (::symlink(folder.path.c_str(), Posix(sub).c_str()) != 0) return 3;
    // The first folder of another tree, made before root makes it.
    if (::symlink(elsewhere.path.c_str(), Posix(u"C:\\ProgramData\\Tesqua Linked").c_str()) != 0)
      return 4;
    return 0;
  }));

  auto refused = [](bool ok) { return !ok && plat::GetLastError() != ERROR_SUCCESS; };
  EXPECT_TRUE(refused(WriteFileAt(fresh, CREATE_ALWAYS, "new table\n")));
  EXPECT_EQ(DWORD{ERROR_CANT_RESOLVE_FILENAME}, plat::GetLastError());
  EXPECT_TRUE(refused(WriteFileAt(fresh, OPEN_EXISTING, "new table\n")));
  EXPECT_TRUE(refused(kiv::EnsureFileAccess(fresh.c_str())));
  EXPECT_TRUE(refused(plat::CopyFileW(data.c_str(), fresh.c_str(), FALSE)));
  // Nor is root's file read through a link and copied where every account may read it.
  EXPECT_TRUE(refused(plat::CopyFileW(backup.c_str(), (dataFolder + u"leak").c_str(), FALSE)));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW((dataFolder + u"leak").c_str()));
  EXPECT_TRUE(refused(WriteFileAt(sub + u"\\x", CREATE_ALWAYS, "x")));
  EXPECT_TRUE(refused(plat::CreateDirectoryW((sub + u"\\y").c_str(), nullptr)));
  EXPECT_TRUE(refused(kiv::EnsureFolderAccess(sub.c_str())));
  EXPECT_TRUE(refused(kiv::EnsureFolderAccess(linkedTree.c_str())));
  EXPECT_EQ(DWORD{FILE_ATTRIBUTE_REPARSE_POINT}, plat::GetFileAttributesW(fresh.c_str()));
  // Deleting and renaming act on the links themselves, which clears them away.
  EXPECT_TRUE(plat::DeleteFileW(backup.c_str()));
  EXPECT_TRUE(plat::MoveFileW(fresh.c_str(), backup.c_str()));
  EXPECT_TRUE(plat::DeleteFileW(backup.c_str()));
  EXPECT_TRUE(file.Untouched());
  EXPECT_TRUE(folder.Untouched());
  EXPECT_TRUE(elsewhere.Untouched());
  EXPECT_TRUE(WriteFileAt(fresh, CREATE_ALWAYS, "new table\n"));  // the save goes on
}

// A FIFO that another account put in place of a data file, or a device, fails the file calls
// at once instead of blocking them: the object is opened non-blocking and must be a regular
// file before anything else is done with it.
TEST(PosixAccounts, AFifoOrDeviceInPlaceOfADataFileFailsAtOnce) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "planting a FIFO as another account needs root (setuid to an unused uid in "
                    "a forked child); run the tests as root to include this case";
  }
  const uid_t other = UnusedId(63000);
  ASSERT_NE(0u, other);
  ASSERT_EQ(0, ::chmod(plat::posix::MachineRoot().c_str(), 0755));
  std::u16string dataFolder;
  ASSERT_TRUE(kiv::BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, dataFolder,
                                          u"Tesqua Fifo\\Pellamar\\UID\\"));
  ASSERT_TRUE(kiv::EnsureFolderAccess(dataFolder.c_str()));
  const std::u16string data = dataFolder + u"UidTsb.dat";
  const std::u16string fresh = dataFolder + u"UidTsb.dat.new";
  const std::u16string device = dataFolder + u"device";
  const std::u16string plain = dataFolder + u"plain";
  ASSERT_TRUE(WriteFileAt(plain, CREATE_ALWAYS, "table\n"));
  EXPECT_EQ(0, RunAs(other, other, [&] {
    if (::mkfifo(Posix(data).c_str(), 0666) != 0) return 1;
    if (::mkfifo(Posix(fresh).c_str(), 0666) != 0) return 2;
    return 0;
  }));
  const bool haveDevice = ::mknod(Posix(device).c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  EXPECT_EQ(0, RunBounded([&] {
    struct Open {
      const std::u16string* path;
      DWORD access, disposition;
    };
    const Open opens[] = {{&data, GENERIC_READ, OPEN_EXISTING},
                          {&data, GENERIC_WRITE, OPEN_EXISTING},
                          {&data, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
                          {&fresh, GENERIC_WRITE, CREATE_ALWAYS},
                          {&device, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING}};
    int step = 0;
    for (const Open& o : opens) {
      ++step;
      if (o.path == &device && !haveDevice) continue;
      HANDLE h = plat::CreateFileW(o.path->c_str(), o.access, 0, nullptr, o.disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) return step;
      if (plat::GetLastError() != ERROR_ACCESS_DENIED) return 10 + step;
    }
    if (plat::CopyFileW(data.c_str(), (dataFolder + u"copy").c_str(), FALSE)) return 21;
    if (plat::GetLastError() != ERROR_ACCESS_DENIED) return 22;
    if (plat::GetFileAttributesW((dataFolder + u"copy").c_str()) != INVALID_FILE_ATTRIBUTES) return 23;
    if (plat::CopyFileW(plain.c_str(), fresh.c_str(), FALSE)) return 24;
    if (plat::GetLastError() != ERROR_ACCESS_DENIED) return 25;
    // Renaming and deleting take the FIFO itself away, and the save goes on.
    if (!plat::DeleteFileW(fresh.c_str())) return 26;
    if (!plat::MoveFileW(data.c_str(), fresh.c_str()) || !plat::DeleteFileW(fresh.c_str())) return 27;
    if (!WriteFileAt(data, CREATE_NEW, "table\n")) return 28;
    return 0;
  }));
}

// The common folder is made while other processes start: none may see it with the mode the
// umask gave it or without its list (it would keep that list, made from the narrower bits), and
// a maker killed part way must not leave it so (the next process finds it existing and would
// not set the mode). The killed maker stands for both: what it leaves is what a process
// starting then sees. The folder made after it must be the one an uninterrupted maker makes.
TEST_F(PosixPermissions, TheCommonFolderIsNeverSeenHalfMade) {
  const std::string drive = Posix(Dir());
  const plat::posix::UniqueFd at(::open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.Valid());
  const mode_t savedMask = ::umask(022);
  ASSERT_TRUE(kivtest::EndsAtPoint("CommonFolderMade",
                                   [&] { plat::posix::MakeCommonFolder(at.Get(), "Common"); }));
  EXPECT_TRUE(ModeOf(Dir() + u"\\Common") == 07777 || ModeOf(Dir() + u"\\Common") == 01777)
      << "the killed maker left mode " << std::oct << ModeOf(Dir() + u"\\Common");

  plat::posix::MakeCommonFolder(at.Get(), "Common");
  plat::posix::MakeCommonFolder(at.Get(), "Control");
  ::umask(savedMask);
  EXPECT_EQ(01777u, ModeOf(Dir() + u"\\Common"));
  EXPECT_EQ(01777u, ModeOf(Dir() + u"\\Control"));
  auto list = [&](const char* leaf) {
    char value[512];
    const ssize_t n = ::getxattr((drive + "/" + leaf).c_str(), "user.kiv.dacl", value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
  };
  EXPECT_FALSE(list("Control").empty());
  EXPECT_EQ(list("Control"), list("Common"));
}

// A folder made below one whose list hands entries down is never seen without them, nor left so
// by a maker killed part way: another process would make its own folders below it without the
// entries, and a folder left with the mode a tight umask gave it stays closed to other
// accounts. The killed maker stands for both; the folder made after it must be the one an
// uninterrupted maker makes.
TEST_F(PosixPermissions, AFolderBelowAnInheritingOneIsNeverSeenHalfMade) {
  const plat::posix::UniqueFd at(::open(Posix(Dir()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.Valid());
  plat::posix::MakeCommonFolder(at.Get(), "Common");  // hands down Users: read and search
  const std::u16string killedFolder = Dir() + u"\\Common\\Killed";
  const std::u16string control = Dir() + u"\\Common\\Control";
  const mode_t savedMask = ::umask(077);
  ASSERT_TRUE(kivtest::EndsAtPoint("CreateDirectoryMade",
                                   [&] { plat::CreateDirectoryW(killedFolder.c_str(), nullptr); }));
  const mode_t seen = ModeOf(killedFolder);
  EXPECT_TRUE(seen == 07777 || seen == 0755) << "the killed maker left mode " << std::oct << seen;

  EXPECT_TRUE(kiv::CreateDirectoryTree((killedFolder + u"\\Below").c_str()));
  EXPECT_TRUE(plat::CreateDirectoryW(control.c_str(), nullptr));
  EXPECT_FALSE(plat::CreateDirectoryW(control.c_str(), nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), plat::GetLastError());
  ::umask(savedMask);
  EXPECT_EQ(0755u, ModeOf(control));
  EXPECT_EQ(ModeOf(control), ModeOf(killedFolder));
  EXPECT_EQ(ModeOf(control), ModeOf(killedFolder + u"\\Below"));
  auto list = [&](const std::u16string& folder) {
    char value[512];
    const ssize_t n = ::getxattr(Posix(folder).c_str(), "user.kiv.dacl", value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
  };
  EXPECT_FALSE(list(control).empty());
  EXPECT_EQ(list(control), list(killedFolder));
}

}  // namespace
#endif
