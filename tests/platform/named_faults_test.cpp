// POSIX back end: what other accounts, power cuts, full disks and stopped processes do to the
// segment of named objects. The processes are real: kernel_child run as root or as accounts
// made here with useradd (removed after), and an attacker forked as a member of the machine
// group that writes the segment's words through its own mapping.
#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/named_objects.h"
#include "tests/support/forked_child.h"

namespace {

using Account = kivtest::ChildAccount;
using Clock = std::chrono::steady_clock;

std::string KernelChild() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "kernel_child";
}

void BecomeAndSetRoot(const std::string& root, const Account* account) {
  if (account != nullptr &&
      (::setgroups(account->groups.size(), account->groups.data()) != 0 ||
       ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)) {
    ::_exit(100);
  }
  ::setenv("KIV_PLATFORM_ROOT", root.c_str(), 1);
}

// kernel_child with `args`, started and left running; its pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& root,
            const Account* account = nullptr) {
  const std::string program = KernelChild();
  const pid_t pid = ::fork();
  if (pid == 0) {
    BecomeAndSetRoot(root, account);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(101);
  }
  return pid;
}

// The child's exit code, 128 + the signal that ended it, or -1 when it did not end within
// timeoutMs (it is then killed).
int Reap(pid_t pid, int timeoutMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -2;
    if (Clock::now() >= until) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool AwaitFile(const std::string& path, int timeoutMs) {
  const auto start = Clock::now();
  while (MsSince(start) < timeoutMs) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A directory for machine roots that every account may pass through.
class NamedFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-faults.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    base_ = pattern;
    ASSERT_EQ(0, ::chmod(base_.c_str(), 0755));
    // Where children of every account leave their marker files.
    ASSERT_EQ(0, ::mkdir((base_ + "/markers").c_str(), 0755));
    ASSERT_EQ(0, ::chmod((base_ + "/markers").c_str(), 01777));
  }
  void TearDown() override {
    ::system(("rm -rf '" + base_ + "'").c_str());
  }
  // A fresh machine root below base_, of `group` when given (02775), else root's 0755.
  std::string NewRoot(const std::string& name, gid_t group = 0, bool shared = false) {
    const std::string root = base_ + "/" + name;
    EXPECT_EQ(0, ::mkdir(root.c_str(), 0755));
    if (shared) {
      EXPECT_EQ(0, ::chown(root.c_str(), 0, group));
      EXPECT_EQ(0, ::chmod(root.c_str(), 02775));
    }
    return root;
  }
  std::string base_;
};

// A group and a member account of it, made with groupadd/useradd and removed at the end.
class Accounts {
 public:
  Accounts() {
    if (::geteuid() != 0) {
      why_ = "making accounts needs root";
      return;
    }
    Remove();
    // The account files are locked while other programs change them: try again a while.
    bool made = false;
    for (int attempt = 0; attempt < 50 && !made; ++attempt) {
      if (::getgrnam("kivsegfault") == nullptr) std::system("groupadd kivsegfault >/dev/null 2>&1");
      if (::getgrnam("kivsegfault") != nullptr && ::getpwnam("kivsegmember") == nullptr) {
        std::system("useradd -M -N -G kivsegfault -s /bin/false kivsegmember >/dev/null 2>&1");
      }
      made = ::getgrnam("kivsegfault") != nullptr && ::getpwnam("kivsegmember") != nullptr;
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!made) {
      why_ = "groupadd/useradd failed";
      return;
    }
    const group* g = ::getgrnam("kivsegfault");
    const passwd* p = ::getpwnam("kivsegmember");
    if (g == nullptr || p == nullptr) {
      why_ = "the accounts made cannot be found";
      return;
    }
    group_ = g->gr_gid;
    member_ = Account{p->pw_uid, p->pw_gid, {g->gr_gid}};
  }
  ~Accounts() { Remove(); }
  const std::string& WhyNot() const { return why_; }
  gid_t Group() const { return group_; }
  const Account& Member() const { return member_; }

 private:
  static void Remove() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::getpwnam("kivsegmember") != nullptr) std::system("userdel kivsegmember >/dev/null 2>&1");
      if (::getgrnam("kivsegfault") != nullptr) std::system("groupdel kivsegfault >/dev/null 2>&1");
      if (::getpwnam("kivsegmember") == nullptr && ::getgrnam("kivsegfault") == nullptr) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::string why_;
  gid_t group_ = 0;
  Account member_{};
};

// The attacker: maps the segment of `root` as `account` and, for ms milliseconds each, first
// replaces every word that looks like a pointer (the links other processes and the kernel
// would follow) with a wild address, then writes random values over random words. The
// header (the first 32 bytes: layout and boot) is left alone by the first step, the first 64
// bytes by the second. Exit 0, or 3 when the segment cannot be mapped.
pid_t Attacker(const std::string& root, const Account& account, int ms) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  BecomeAndSetRoot(root, &account);
  const int fd = ::open((root + "/kernel/objects").c_str(), O_RDWR);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 4096) ::_exit(3);
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) ::_exit(3);
  auto* words = static_cast<volatile uint64_t*>(map);
  const size_t count = size / 8;
  auto start = Clock::now();
  while (MsSince(start) < ms) {
    for (size_t i = 4; i < count; ++i) {
      const uint64_t v = words[i];
      if (v >= 0x0000550000000000ull && v < 0x0000800000000000ull) words[i] = 0x4141414141414141ull;
    }
  }
  std::mt19937_64 random(7);
  auto* small = static_cast<volatile uint32_t*>(map);
  start = Clock::now();
  while (MsSince(start) < ms) {
    for (int k = 0; k < 1000; ++k) {
      const size_t at = 16 + random() % (size / 4 - 16);
      const uint64_t r = random();
      const uint32_t values[] = {0u, 0xFFFFFFFFu, static_cast<uint32_t>(r % 2048),
                                 static_cast<uint32_t>(r >> 32), 1u, 0xFFFFFFFEu};
      small[at] = values[r % 6];
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::_exit(0);
}

// Named calls of a fresh process as root until they work; the time taken, or -1 after 15 s.
int64_t TimeUntilCallsWork(const std::string& root) {
  const auto start = Clock::now();
  while (MsSince(start) < 15000) {
    if (Reap(Spawn({"take-mutex", "Global\\KivFault_After", "2000"}, root), 20000) == 0 &&
        Reap(Spawn({"set-event", "Global\\KivFault_AfterEvt"}, root), 20000) == 0) {
      return MsSince(start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

TEST_F(NamedFaults, AMemberRewritingTheSegmentKillsNoProcessAndCallsWorkAgainAfterIt) {
  Accounts accounts;
  if (!accounts.WhyNot().empty()) GTEST_SKIP() << accounts.WhyNot();
  const std::string root = NewRoot("rewrite", accounts.Group(), true);
  ASSERT_EQ(0, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivFault_Evt"}, root));
  // Two of root's processes and one of the member's take the segment lock over and over.
  std::vector<pid_t> victims{Spawn({"lock-loop", "3000"}, root), Spawn({"lock-loop", "3000"}, root),
                             Spawn({"lock-loop", "3000"}, root, &accounts.Member())};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t attacker = Attacker(root, accounts.Member(), 1000);
  EXPECT_EQ(0, Reap(attacker, 20000));
  for (const pid_t victim : victims) {
    EXPECT_EQ(0, Reap(victim, 30000)) << "a victim ended by a signal (128 + n) or hung (-1)";
  }
  const int64_t ms = TimeUntilCallsWork(root);
  EXPECT_GE(ms, 0) << "named calls did not work again within 15 s of the attacker's end";
  EXPECT_LT(ms, 6000);
}

// The file cut short under the processes that map it: the pages it lost fault (SIGBUS) in
// every process that touches them.
TEST_F(NamedFaults, AMemberTruncatingTheSegmentKillsNoProcess) {
  Accounts accounts;
  if (!accounts.WhyNot().empty()) GTEST_SKIP() << accounts.WhyNot();
  const std::string root = NewRoot("truncate", accounts.Group(), true);
  ASSERT_EQ(0, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivFault_Evt"}, root));
  std::vector<pid_t> victims{Spawn({"lock-loop", "1500"}, root),
                             Spawn({"lock-loop", "1500"}, root, &accounts.Member())};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    BecomeAndSetRoot(root, &accounts.Member());
    ::_exit(::truncate((root + "/kernel/objects").c_str(), 4096) == 0 ? 0 : 3);
  }
  EXPECT_EQ(0, Reap(attacker, 20000));
  for (const pid_t victim : victims) {
    EXPECT_EQ(0, Reap(victim, 30000)) << "a victim ended by a signal (128 + n) or hung (-1)";
  }
}

TEST_F(NamedFaults, ASegmentWrittenBackAfterAPowerCutIsNotTrusted) {
  const std::string root = NewRoot("power");
  const std::string marker = base_ + "/power.held";
  const pid_t holder = Spawn({"hold-mutex", "Global\\KivPower_Save", marker}, root);
  ASSERT_TRUE(AwaitFile(marker, 20000));
  // The copy that write-back leaves: taken while the save mutex was held.
  const std::string segment = root + "/kernel/objects";
  std::vector<char> copy;
  {
    std::ifstream in(segment, std::ios::binary);
    copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(copy.size(), 4096u);
  ::kill(holder, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, Reap(holder, 20000));
  // Written back as it was, then as a copy of another boot.
  for (const bool otherBoot : {false, true}) {
    if (otherBoot) {
      for (size_t i = 0; i < 16; ++i) copy[plat::posix::named::kBootIdOffset + i] = '\xAB';
    }
    {
      std::fstream out(segment, std::ios::in | std::ios::out | std::ios::binary);
      out.write(copy.data(), static_cast<std::streamsize>(copy.size()));
    }
    // Its only holder is gone, so the mutex is a new one, as after a reboot on Windows.
    const auto start = Clock::now();
    EXPECT_EQ(0, Reap(Spawn({"take-mutex", "Global\\KivPower_Save", "5000"}, root), 20000))
        << "1: timed out, held by the copy's dead holder";
    EXPECT_LT(MsSince(start), 3000);
    std::ifstream in(segment, std::ios::binary);
    std::string boot(16, '\0');
    in.seekg(static_cast<std::streamoff>(plat::posix::named::kBootIdOffset));
    in.read(boot.data(), 16);
    EXPECT_NE(std::string(16, '\xAB'), boot) << "the segment still names the other boot";
  }
}

TEST_F(NamedFaults, AFullFileSystemFailsTheFirstNamedCallWithDiskFullAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string mount = base_ + "/full";
  ASSERT_EQ(0, ::mkdir(mount.c_str(), 0755));
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const std::string root = mount + "/root";
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
  EXPECT_EQ(4, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivFull_Evt"}, root))
      << "4: ERROR_DISK_FULL; 200: ended by a signal";
  std::vector<std::string> left;
  if (DIR* dir = ::opendir((root + "/kernel").c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (std::strncmp(e->d_name, "objects", 7) == 0) left.push_back(e->d_name);
    }
    ::closedir(dir);
  }
  EXPECT_TRUE(left.empty()) << left.front();
  // A second try fails the same way, and with room the segment is made.
  EXPECT_EQ(4, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivFull_Evt"}, root));
  EXPECT_EQ(0, ::mount("tmpfs", mount.c_str(), "tmpfs", MS_REMOUNT, "size=16m,mode=0755"));
  EXPECT_EQ(0, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivFull_Evt"}, root));
  ::umount2(mount.c_str(), MNT_DETACH);
}

TEST_F(NamedFaults, AProcessStoppedWhileItHoldsTheSegmentLockHoldsTheOthersUpForABoundOnly) {
  const std::string root = NewRoot("stopped");
  ASSERT_EQ(0, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivStop_Evt"}, root));
  const std::string marker = base_ + "/stopped.held";
  const pid_t holder = Spawn({"hold-lock", "300", marker}, root);
  ASSERT_TRUE(AwaitFile(marker, 20000));
  ASSERT_EQ(0, ::kill(holder, SIGSTOP));
  const auto start = Clock::now();
  const int other = Reap(Spawn({"set-event", "Global\\KivStop_Other"}, root), 8000);
  const int64_t ms = MsSince(start);
  EXPECT_EQ(4, other) << "4: failed with ERROR_TIMEOUT; -1: still blocked after 8 s";
  EXPECT_LT(ms, 5000);
  ::kill(holder, SIGCONT);
  EXPECT_EQ(0, Reap(holder, 20000));
  EXPECT_EQ(0, Reap(Spawn({"set-event", "Global\\KivStop_Other"}, root), 20000));
}

// The Windows name of a POSIX path (the Z: drive).
std::u16string OnZ(const std::string& path) {
  std::u16string out = u"Z:";
  for (const char c : path) out += c == '/' ? u'\\' : static_cast<char16_t>(c);
  return out;
}

std::string ToNarrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// A process that opens the segment file and closes it again (through the file calls, as a
// program that looks over its machine's files would) still lives for the others: its mutex
// stays owned (neither abandoned nor freed with its handles) while it runs.
TEST_F(NamedFaults, AProcessThatOpensAndClosesTheSegmentFileStillOwnsItsMutex) {
  const std::string root = NewRoot("peek");
  const std::string marker = base_ + "/peek.held";
  const pid_t holder = Spawn({"hold-mutex", "Global\\KivPeek_Mutex", marker,
                              ToNarrow(OnZ(root + "/kernel/objects"))}, root);
  ASSERT_TRUE(AwaitFile(marker, 20000));
  EXPECT_EQ(1, Reap(Spawn({"take-mutex", "Global\\KivPeek_Mutex", "50"}, root), 20000))
      << "1: timed out (owned by the live holder); 5: taken abandoned from a live holder";
  ::kill(holder, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, Reap(holder, 20000));
}

// A child forked by a process that holds a mutex keeps its parent alive for no one: when the
// parent is killed, its mutex is abandoned at once although the child (which has a handle of
// the mutex of its own) still runs.
TEST_F(NamedFaults, AForkedChildDoesNotKeepItsKilledParentAlive) {
  const std::string root = NewRoot("forked");
  const std::string marker = base_ + "/forked.pid";
  const pid_t holder = Spawn({"hold-mutex-forked", "Global\\KivForked_Mutex", marker}, root);
  ASSERT_TRUE(AwaitFile(marker + ".child", 20000));
  ASSERT_TRUE(AwaitFile(marker, 20000));
  pid_t child = 0;
  std::ifstream(marker) >> child;
  ASSERT_GT(child, 0);
  ::kill(holder, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, Reap(holder, 20000));
  const auto start = Clock::now();
  EXPECT_EQ(5, Reap(Spawn({"take-mutex", "Global\\KivForked_Mutex", "1000"}, root), 20000))
      << "5: taken abandoned; 1: the dead parent still counts as its owner";
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(0, ::kill(child, 0)) << "the forked child has ended too soon";
  ::kill(child, SIGKILL);
}

// A holder that runs but keeps the segment lock past the bound (preempted on a loaded machine,
// a page fault on a slow disk, a sanitizer build) is not taken over: the others' calls fail
// with ERROR_TIMEOUT rather than enter the lock beside it; once it lets go, calls work.
TEST_F(NamedFaults, AHolderThatRunsButHoldsTheSegmentLockLongIsNotTakenOver) {
  const std::string root = NewRoot("slow");
  ASSERT_EQ(0, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivSlow_Evt"}, root));
  const std::string marker = base_ + "/slow.held";
  const int64_t holdMs = plat::posix::named::kLockStallMs + 400;
  const pid_t holder = Spawn({"hold-lock", std::to_string(holdMs), marker}, root);
  ASSERT_TRUE(AwaitFile(marker, 20000));
  const auto start = Clock::now();
  const int other = Reap(Spawn({"set-event", "Global\\KivSlow_Other"}, root), 8000);
  EXPECT_EQ(4, other) << "4: failed with ERROR_TIMEOUT; 0: entered the lock beside its holder";
  EXPECT_LT(MsSince(start), holdMs + 1500);
  EXPECT_EQ(0, Reap(holder, 20000));
  EXPECT_EQ(0, Reap(Spawn({"set-event", "Global\\KivSlow_Other"}, root), 20000));
}

// A header that is not this layout's (garbled by a member, or left by another build) keeps new
// processes out only while a process holds the segment (it puts the header right at its next
// lock); a segment that no live process holds is taken up anew.
TEST_F(NamedFaults, AGarbledHeaderIsRefusedWhileAProcessHoldsTheSegmentAndRebuiltAfter) {
  const std::string root = NewRoot("header");
  const std::string marker = base_ + "/header.held";
  const pid_t holder = Spawn({"hold-mutex", "Global\\KivHeader_Mutex", marker}, root);
  ASSERT_TRUE(AwaitFile(marker, 20000));
  const auto garble = [&] {
    const int fd = ::open((root + "/kernel/objects").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint32_t wrong[3] = {0x12345678u, 1, 0};
    EXPECT_EQ(static_cast<ssize_t>(sizeof wrong), ::pwrite(fd, wrong, sizeof wrong, 0));
    ::close(fd);
  };
  garble();
  EXPECT_EQ(2, Reap(Spawn({"open", "Global\\KivHeader_Evt"}, root), 20000))
      << "2: ERROR_INVALID_DATA while the holder lives";
  ::kill(holder, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, Reap(holder, 20000));
  EXPECT_EQ(0, Reap(Spawn({"open", "Global\\KivHeader_Evt"}, root), 20000))
      << "2: still refused with no process left to put it right";
  // Taken up anew: the dead holder's mutex is gone with it.
  EXPECT_EQ(0, Reap(Spawn({"take-mutex", "Global\\KivHeader_Mutex", "1000"}, root), 20000));
}

// A wait on a private and a named object while another process holds the segment lock ends
// near its time-out (WAIT_TIMEOUT), not when the lock comes free.
TEST_F(NamedFaults, AWaitEndsNearItsTimeOutWhileAnotherProcessHoldsTheSegmentLock) {
  const std::string root = NewRoot("deadline");
  const std::string ready = base_ + "/deadline.ready";
  const std::string go = base_ + "/deadline.go";
  const std::string held = base_ + "/deadline.held";
  const pid_t waiter = Spawn({"wait-both", "Global\\KivDeadline_Evt", "100", ready, go}, root);
  ASSERT_TRUE(AwaitFile(ready, 20000));
  const pid_t holder = Spawn({"hold-lock", "1500", held}, root);
  ASSERT_TRUE(AwaitFile(held, 20000));
  std::ofstream(go) << "go\n";
  const int took = Reap(waiter, 20000);
  EXPECT_LE(took, 300 / 20) << "the wait took about " << took * 20
                            << " ms (101: failed, 102: another result)";
  EXPECT_EQ(0, Reap(holder, 20000));
}

// Two processes of one account cannot take more than the account's share of the machine's
// waiter records; another account's process still gets its waits.
TEST_F(NamedFaults, OneAccountHoldsNoMoreThanItsShareOfTheWaiterRecords) {
  Accounts accounts;
  if (!accounts.WhyNot().empty()) GTEST_SKIP() << accounts.WhyNot();
  const std::string root = NewRoot("share", accounts.Group(), true);
  ASSERT_EQ(0, kivtest::RunForkedChild(KernelChild(), {"open", "Global\\KivShare_Go"}, root));
  const int each = plat::posix::named::kWaiterRecords / 4 * 2 / 3;
  std::vector<pid_t> waiters;
  const Account* who[] = {&accounts.Member(), &accounts.Member(), nullptr};
  for (int i = 0; i < 3; ++i) {
    const std::string marker = base_ + "/markers/share." + std::to_string(i);
    waiters.push_back(Spawn({"many-waits", "Global\\KivShare_Go", std::to_string(each), marker},
                            root, who[i]));
    ASSERT_TRUE(AwaitFile(marker, 30000)) << i;
  }
  EXPECT_EQ(0, Reap(Spawn({"set-event", "Global\\KivShare_Go"}, root), 20000));
  EXPECT_EQ(0, Reap(waiters[0], 40000)) << "the account's first process got all its waits";
  EXPECT_EQ(1, Reap(waiters[1], 40000)) << "the account's second process went past its share";
  EXPECT_EQ(0, Reap(waiters[2], 40000)) << "another account got all its waits";
}

}  // namespace
#endif
