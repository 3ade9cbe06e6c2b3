// POSIX back end: the trust boundary of the named-object segment. Accounts outside the machine
// group are refused and change nothing; a segment or directory of an unexpected owner, with
// looser modes or of the wrong size or layout is refused before it is mapped.
#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/root.h"
#include "platform/sync.h"
#include "tests/support/forked_child.h"

namespace {

// kernel_child's exit codes for "open": 0 opened, 1 ERROR_ACCESS_DENIED, 2 ERROR_INVALID_DATA.
constexpr int kOpened = 0;
constexpr int kDenied = 1;
constexpr int kInvalid = 2;

std::string KernelChild() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "kernel_child";
}

using Account = kivtest::ChildAccount;

// Runs kernel_child with `args` in a fresh process (nothing attached yet), with the machine
// root `root`, as `account` when given; its exit code, or 200 when it did not exit.
int RunChild(const std::vector<std::string>& args, const std::string& root,
             const Account* account = nullptr) {
  return kivtest::RunForkedChild(KernelChild(), args, root, account);
}

uid_t UnusedId(uid_t from) {
  for (uid_t id = from; id < from + 1000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
  return 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(NamedTrust, TheSegmentIsOfTheMachineGroupAndOnlyItsMembersReachIt) {
  HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivTrust_Evt");
  ASSERT_NE(nullptr, event);
  const std::string root = plat::posix::MachineRoot();
  struct stat rootStat {};
  ASSERT_EQ(0, ::stat(root.c_str(), &rootStat));
  struct stat segment {};
  ASSERT_EQ(0, ::stat((root + "/kernel/objects").c_str(), &segment));
  EXPECT_EQ(02770u, ModeOf(root + "/kernel"));
  EXPECT_EQ(0660u, segment.st_mode & 07777);
  EXPECT_EQ(rootStat.st_gid, segment.st_gid);
  if (::geteuid() != 0) {
    plat::CloseHandle(event);
    GTEST_SKIP() << "acting as other accounts needs root (setuid in forked children); run the "
                    "tests as root to include the outsider and member cases";
  }
  const uid_t outsider = UnusedId(62000);
  const uid_t member = UnusedId(outsider + 1);
  ASSERT_NE(0u, outsider);
  ASSERT_NE(0u, member);
  ASSERT_EQ(0, ::chmod(root.c_str(), 0755));  // every account may reach the root itself
  const Account out{outsider, outsider, {}};
  EXPECT_EQ(kDenied, RunChild({"open", "Global\\KivTrust_Evt"}, root, &out));
  EXPECT_EQ(kDenied, RunChild({"open", "Global\\KivTrust_Other"}, root, &out));
  const int direct = RunChild({"set", "Global\\KivTrust_Evt", "0"}, root, &out);
  EXPECT_NE(0, direct);
  EXPECT_EQ(WAIT_TIMEOUT, plat::WaitForSingleObject(event, 0));  // nothing changed
  struct stat after {};
  ASSERT_EQ(0, ::stat((root + "/kernel/objects").c_str(), &after));
  EXPECT_EQ(segment.st_ino, after.st_ino);
  // A member of the machine group (a supplementary group here) shares the objects.
  const Account in{member, member, {rootStat.st_gid}};
  EXPECT_EQ(0, RunChild({"set", "Global\\KivTrust_Evt", "0"}, root, &in));
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(event, 0));
  ASSERT_EQ(0, ::chmod(root.c_str(), rootStat.st_mode & 07777));
  plat::CloseHandle(event);
}

// A machine root of its own, so that what is done to its segment cannot reach this process's.
class NamedTrustRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plat::posix::MachineRoot() + "/refusals." + std::to_string(++runs_);
    ASSERT_EQ(0, ::mkdir(root_.c_str(), 0755));
    ASSERT_EQ(kOpened, RunChild({"open", "Global\\KivTrust_Evt"}, root_));
    segment_ = root_ + "/kernel/objects";
  }
  std::string root_;
  std::string segment_;
  static int runs_;
};

int NamedTrustRefusals::runs_ = 0;

TEST_F(NamedTrustRefusals, LooserModesAreRefused) {
  struct Case {
    std::string path;
    mode_t looser;
    mode_t right;
  };
  for (const Case& c : {Case{segment_, 0666, 0660}, Case{segment_, 0664, 0660},
                        Case{root_ + "/kernel", 02777, 02770}, Case{root_ + "/kernel", 02775, 02770},
                        Case{root_ + "/kernel", 0770, 02770}, Case{root_, 0777, 0755}}) {
    ASSERT_EQ(0, ::chmod(c.path.c_str(), c.looser));
    EXPECT_EQ(kDenied, RunChild({"open", "Global\\KivTrust_Evt"}, root_)) << c.path << " " << c.looser;
    ASSERT_EQ(0, ::chmod(c.path.c_str(), c.right));
    EXPECT_EQ(kOpened, RunChild({"open", "Global\\KivTrust_Evt"}, root_)) << c.path;
  }
}

TEST_F(NamedTrustRefusals, AnUnexpectedOwnerOrGroupIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
  const uid_t stranger = UnusedId(63000);
  ASSERT_NE(0u, stranger);
  for (const std::string& path : {segment_, root_ + "/kernel", root_}) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    ASSERT_EQ(0, ::lchown(path.c_str(), stranger, static_cast<gid_t>(-1)));
    ::chmod(path.c_str(), st.st_mode & 07777);  // chown clears the set-group-id bit
    EXPECT_EQ(kDenied, RunChild({"open", "Global\\KivTrust_Evt"}, root_)) << path;
    ASSERT_EQ(0, ::lchown(path.c_str(), st.st_uid, static_cast<gid_t>(-1)));
    ::chmod(path.c_str(), st.st_mode & 07777);
    EXPECT_EQ(kOpened, RunChild({"open", "Global\\KivTrust_Evt"}, root_)) << path;
  }
  for (const std::string& path : {segment_, root_ + "/kernel"}) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    ASSERT_EQ(0, ::lchown(path.c_str(), static_cast<uid_t>(-1), stranger));
    ::chmod(path.c_str(), st.st_mode & 07777);
    EXPECT_EQ(kDenied, RunChild({"open", "Global\\KivTrust_Evt"}, root_)) << path;
    ASSERT_EQ(0, ::lchown(path.c_str(), static_cast<uid_t>(-1), st.st_gid));
    ::chmod(path.c_str(), st.st_mode & 07777);
  }
  EXPECT_EQ(kOpened, RunChild({"open", "Global\\KivTrust_Evt"}, root_));
}

TEST_F(NamedTrustRefusals, AWrongSizeOrALinkIsRefusedBeforeMapping) {
  struct stat st {};
  ASSERT_EQ(0, ::stat(segment_.c_str(), &st));
  ASSERT_EQ(0, ::truncate(segment_.c_str(), 4096));  // mapping it whole would fault
  EXPECT_EQ(kInvalid, RunChild({"open", "Global\\KivTrust_Evt"}, root_));
  ASSERT_EQ(0, ::truncate(segment_.c_str(), st.st_size));
  // (A header not of this layout: tests/platform/named_faults_test.cpp, AGarbledHeader.)
  // A link in place of the segment, even to a segment that would pass.
  ASSERT_EQ(0, ::rename(segment_.c_str(), (segment_ + ".real").c_str()));
  ASSERT_EQ(0, ::symlink((segment_ + ".real").c_str(), segment_.c_str()));
  EXPECT_EQ(kDenied, RunChild({"open", "Global\\KivTrust_Evt"}, root_));
}

// Two processes that both found a shared directory missing both make one. The slower must keep
// the faster one's, which may be in use already: a segment being made in a directory that was
// replaced meanwhile is lost, and its creator's first named object fails.
TEST(NamedTrust, ASharedDirectoryMadeMeanwhileByAnotherProcessIsKept) {
  const std::string root = plat::posix::MachineRoot();
  const std::string dir = root + "/made-meanwhile";
  gid_t group = 0;
  DWORD error = 0;
  ASSERT_TRUE(plat::posix::MachineGroup(&group, &error)) << error;
  ASSERT_TRUE(plat::posix::MakeSharedDirectory(dir, group, &error)) << error;
  struct stat first {};
  ASSERT_EQ(0, ::lstat(dir.c_str(), &first));

  EXPECT_TRUE(plat::posix::MakeSharedDirectory(dir, group, &error)) << error;
  struct stat second {};
  ASSERT_EQ(0, ::lstat(dir.c_str(), &second));
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_TRUE(plat::posix::SharedDirectory(dir, group, &error)) << error;
  // The slower process's private directory is gone.
  DIR* listing = ::opendir(root.c_str());
  ASSERT_NE(nullptr, listing);
  int leftovers = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string(entry->d_name).rfind("made-meanwhile.", 0) == 0) ++leftovers;
  }
  ::closedir(listing);
  EXPECT_EQ(0, leftovers);
  ::rmdir(dir.c_str());
}

// A process that is making the machine root while another starts must not show it half made:
// the other would take the root's mode and group as they are then, and a root left so (its
// maker killed) would stay closed to the machine group's other accounts. A maker killed part way
// through stands for both: what it leaves is what a process starting then sees.
TEST(NamedTrust, AMachineRootIsNeverSeenHalfMade) {
  const std::string root = plat::posix::MachineRoot() + "/half-made-root";
  ASSERT_TRUE(
      kivtest::EndsAtPoint("MachineRootMade", [&] { plat::posix::MakeMachineRoot(root); }));

  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) {
    EXPECT_EQ(03775u, st.st_mode & 07777) << "the killed maker left a root half made";
  }
  plat::posix::MakeMachineRoot(root);
  ASSERT_EQ(0, ::lstat(root.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(03775u, st.st_mode & 07777);
  ::rmdir(root.c_str());
}

}  // namespace
#endif
