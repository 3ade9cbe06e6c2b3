// POSIX back end: the registry is trusted as the system trusts its own configuration. The
// machine hive's folder belongs to root or the machine root's owner and nobody else may write
// it; each account's hive is in a folder of its own; a hive or companion that is a link, has
// more than one name, or could have been written by anyone else is refused, so no other
// account can make root's `kivuid` load a library of its choosing or write through a link.
#if !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/class_loader.h"
#include "platform/posix/root.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server/ikiv_uid_tsb_ids.h"
#include "tests/support/forked_child.h"
#include "tests/support/real_accounts.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A hive in the file form whose class key of the store names `library` as its server.
std::string HiveNaming(const std::string& library) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string data;
  for (char c : library + '\0') {  // UTF-16LE of an ASCII path, with its end
    for (unsigned char b : {static_cast<unsigned char>(c), static_cast<unsigned char>(0)}) {
      data += kHex[b >> 4];
      data += kHex[b & 15];
    }
  }
  return "KIVHIVE 1\nK 0 \"\nK 1 \"Software\nK 2 \"Classes\nK 3 \"CLSID\nK 4 \"" +
         plat::Utf16ToUtf8(kiv::kClsidKivUidTsbText) + "\nK 5 \"InprocServer32\nV \" 1 " + data +
         "\nEND\n";
}

// Puts `text` at `path` as an attacker would: a file of its own, renamed over whatever is
// there. Whether it could is not asserted: what matters is what root does afterwards.
void Plant(const std::string& path, const std::string& text) {
  const std::string own = path + ".planting";
  if (WriteAll(own, text)) ::rename(own.c_str(), path.c_str());
  ::unlink(own.c_str());
}

// A private machine root of the machine group (each case gives it its mode), where root runs
// the real kivuid program with the real server library, and accounts of this machine: a
// member of the machine group and an outsider.
class RegistryTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!accounts_.MakeGroup("kivtg", &why) || !accounts_.MakeAccount("kivtm", true, &member_, &why) ||
        !accounts_.MakeAccount("kivto", false, &outsider_, &why)) {
      GTEST_SKIP() << why;
    }
    base_ = plat::posix::MachineRoot();
    baseMode_ = ModeOf(base_);
    ASSERT_EQ(0, ::chmod(base_.c_str(), 0755));  // every account may reach what is below it
    FreshRoot();
  }
  void TearDown() override {
    DropRoot();
    if (!base_.empty()) ::chmod(base_.c_str(), baseMode_);
  }

  // A new machine root, attacker's folder and root-only file for the next case.
  void FreshRoot() {
    const std::string n = std::to_string(++runs_);
    root_ = base_ + "/regtrust." + n;
    ASSERT_EQ(0, ::mkdir(root_.c_str(), 0700));
    ASSERT_EQ(0, ::chown(root_.c_str(), 0, accounts_.Group()));
    ASSERT_EQ(0, ::chmod(root_.c_str(), 02775));
    attackerDir_ = base_ + "/attacker." + n;
    secret_ = base_ + "/secret." + n;
    ASSERT_TRUE(WriteAll(secret_, "root only\n"));
    ASSERT_EQ(0, ::chmod(secret_.c_str(), 0600));
  }
  void DropRoot() {
    std::error_code ignored;
    for (const std::string& p : {root_, attackerDir_, secret_}) {
      if (!p.empty()) std::filesystem::remove_all(p, ignored);
    }
  }

  // Root runs kivuid with `args` in this machine root, with the umask `mask`; its exit code.
  int RootRuns(const std::vector<std::string>& args, mode_t mask) {
    const mode_t saved = ::umask(mask);
    const int code = kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, args, root_);
    ::umask(saved);
    return code;
  }

  // The attacker's own copy of the planted library, in a folder of its own; the proof that
  // its code ran is the file beside it.
  std::string AttackerLibrary(const kivtest::RealAccount& attacker) {
    const std::string library = attackerDir_ + "/planted.so";
    const std::string bytes = ReadAll(KIV_PLANTED_SERVER);
    EXPECT_EQ(0, ::mkdir(attackerDir_.c_str(), 0755));
    EXPECT_EQ(0, ::chown(attackerDir_.c_str(), attacker.uid, attacker.gid));
    EXPECT_EQ(0, kivtest::RunAsAccount(attacker, [&] {
      if (!WriteAll(library, bytes)) return 1;
      return ::chmod(library.c_str(), 0755) == 0 ? 0 : 2;
    }));
    return library;
  }

  kivtest::RealAccounts accounts_;
  kivtest::RealAccount member_, outsider_;
  std::string base_, root_, attackerDir_, secret_;
  mode_t baseMode_ = 0;
  static int runs_;
};

int RegistryTrust::runs_ = 0;

struct Attacker {
  const char* who;
  bool member;
  mode_t rootUmask;  // the umask of root's kivuid runs
  mode_t rootMode;   // of the machine root
};
// A member where root's umask lets the group write what it makes, in a root made before the
// sticky bit was given (02775) and in one with it; an outsider where root's umask lets
// everyone write.
const Attacker kAttackers[] = {{"member", true, 002, 02775},
                               {"member, sticky root", true, 002, 03775},
                               {"outsider", false, 0, 02775}};

// The attacker moves registry/ away where it can, makes its own in its place, and puts hives
// naming its library at every place a hive of root's is read from (the machine hive, root's
// own hive in the old and the new layout); root's next `kivuid count` must run none of it.
TEST_F(RegistryTrust, ASwappedOrPlantedRegistryRunsNoCodeAsRoot) {
  for (const Attacker& a : kAttackers) {
    SCOPED_TRACE(a.who);
    DropRoot();
    FreshRoot();
    ASSERT_EQ(0, ::chmod(root_.c_str(), a.rootMode));
    const kivtest::RealAccount& attacker = a.member ? member_ : outsider_;
    ASSERT_EQ(0, RootRuns({"register"}, a.rootUmask));
    ASSERT_EQ(0, RootRuns({"count"}, a.rootUmask));
    const std::string library = AttackerLibrary(attacker);
    const std::string hive = HiveNaming(library);
    const std::string registry = root_ + "/registry";
    EXPECT_EQ(0, kivtest::RunAsAccount(attacker, [&] {
      ::rename(registry.c_str(), (registry + ".away").c_str());
      ::mkdir(registry.c_str(), 0777);
      Plant(registry + "/machine.hive", hive);
      Plant(registry + "/user-0.hive", hive);
      ::mkdir((registry + "/users").c_str(), 0777);
      ::mkdir((registry + "/users/0").c_str(), 0777);
      Plant(registry + "/users/0/user-0.hive", hive);
      return 0;
    }));
    const int counted = RootRuns({"count"}, a.rootUmask);
    EXPECT_FALSE(Exists(library + ".ran")) << "root loaded the " << a.who << "'s library";
    // A root made before without the sticky bit got it at root's first run, so no member could
    // move root's registry away: root's registration is untouched and still works.
    EXPECT_EQ(0, counted);
    EXPECT_EQ(a.rootMode | S_ISVTX, ModeOf(root_));
  }
}

// A member makes `registry` in a machine root before root first registers (a folder of its
// own holding a hive that names its library, or a link to one): root's registration sets it
// aside, unread, and makes the machine's own, so the member neither runs code nor denies root
// its registry.
TEST_F(RegistryTrust, ARegistryPlantedBeforeRootsFirstRegistrationIsSetAside) {
  struct Case {
    const char* what;
    bool link;
  };
  for (const Case& c : {Case{"a folder", false}, Case{"a link to a folder", true}}) {
    SCOPED_TRACE(c.what);
    DropRoot();
    FreshRoot();
    ASSERT_EQ(0, ::chmod(root_.c_str(), 03775));
    const std::string library = AttackerLibrary(member_);
    const std::string registry = root_ + "/registry";
    const std::string own = c.link ? attackerDir_ + "/registry" : registry;
    EXPECT_EQ(0, kivtest::RunAsAccount(member_, [&] {
      if (::mkdir(own.c_str(), 0755) != 0) return 1;
      if (!WriteAll(own + "/machine.hive", HiveNaming(library))) return 2;
      return !c.link || ::symlink(own.c_str(), registry.c_str()) == 0 ? 0 : 3;
    }));
    EXPECT_EQ(0, RootRuns({"register"}, 022));
    EXPECT_EQ(0, RootRuns({"count"}, 022));
    EXPECT_FALSE(Exists(library + ".ran")) << "root loaded the member's library";
    struct stat st {};
    ASSERT_EQ(0, ::lstat(registry.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
  }
}

// The attacker puts a link named like the machine hive's new copy, pointing at a file only
// root may read; root's next registration must not write through it.
TEST_F(RegistryTrust, ALinkPlantedAsTheHivesNewCopyIsNotWrittenThrough) {
  for (const Attacker& a : kAttackers) {
    SCOPED_TRACE(a.who);
    DropRoot();
    FreshRoot();
    ASSERT_EQ(0, ::chmod(root_.c_str(), a.rootMode));
    const kivtest::RealAccount& attacker = a.member ? member_ : outsider_;
    ASSERT_EQ(0, RootRuns({"register"}, a.rootUmask));
    const std::string fresh = root_ + "/registry/machine.hive.new";
    EXPECT_EQ(0, kivtest::RunAsAccount(attacker, [&] {
      ::symlink(secret_.c_str(), fresh.c_str());
      return 0;
    }));
    EXPECT_EQ(0, RootRuns({"register"}, a.rootUmask));
    EXPECT_EQ("root only\n", ReadAll(secret_)) << "root wrote through the " << a.who << "'s link";
    EXPECT_EQ(0600u, ModeOf(secret_));
  }
}

// No other account can take a hive's lock, which would hold every call on that hive (root's
// `kivuid count` included) for as long as it liked: a lock can be taken through any open of
// the file, reading included. Root's and the member's hives stay readable by every account.
TEST_F(RegistryTrust, NoOtherAccountCanHoldAHivesLock) {
  ASSERT_EQ(0, RootRuns({"register"}, 022));
  EXPECT_EQ(0, kivtest::RunAsAccount(member_, [&] {
    return kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"register", "--user"}, root_);
  }));
  const std::string id = std::to_string(member_.uid);
  struct Case {
    const char* who;
    const kivtest::RealAccount* attacker;
    std::string lock;
  };
  const Case cases[] = {
      {"member, the machine hive", &member_, root_ + "/registry/machine.hive.lock"},
      {"outsider, the machine hive", &outsider_, root_ + "/registry/machine.hive.lock"},
      {"outsider, the member's hive", &outsider_,
       root_ + "/registry/users/" + id + "/user-" + id + ".hive.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    ASSERT_TRUE(Exists(c.lock));
    EXPECT_NE(0, kivtest::RunAsAccount(*c.attacker, [&] {
      const int fd = ::open(c.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    })) << "the lock could be held by another account";
  }
  // Root's count makes the data folder; the outsider's then reads the registry without the
  // lock and the records from the file.
  EXPECT_EQ(0, RootRuns({"count"}, 022));
  EXPECT_EQ(0, kivtest::RunAsAccount(outsider_, [&] {
    return kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"count"}, root_);
  }));
}

// A machine root whose folders above it are missing is made with them, each 0755 whatever
// the umask of the process that makes them (root's 077 here), so every account reaches it.
TEST_F(RegistryTrust, TheFoldersAboveANewMachineRootAreOpenToEveryAccount) {
  const std::string deep = attackerDir_ + "/a/root";
  const mode_t saved = ::umask(077);
  EXPECT_EQ(0, kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"register"}, deep));
  ::umask(saved);
  EXPECT_EQ(0755u, ModeOf(attackerDir_));
  EXPECT_EQ(0755u, ModeOf(attackerDir_ + "/a"));
  // Root's count makes the data folder, which an account outside the root's group could not.
  EXPECT_EQ(0, kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"count"}, deep));
  EXPECT_EQ(0, kivtest::RunAsAccount(member_, [&] {
    return kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"count"}, deep);
  }));
}

// What the registry makes has its own modes whatever the umask, and each account's hive is
// in a folder of its own that it may make in a registry that root made.
TEST_F(RegistryTrust, TheRegistryHasItsOwnModesAndEachAccountAFolderOfItsOwn) {
  ASSERT_EQ(0, RootRuns({"register"}, 0));
  const std::string registry = root_ + "/registry";
  EXPECT_EQ(0755u, ModeOf(registry));
  EXPECT_EQ(0644u, ModeOf(registry + "/machine.hive"));
  EXPECT_EQ(0600u, ModeOf(registry + "/machine.hive.lock"));
  EXPECT_EQ(01777u, ModeOf(registry + "/users"));
  EXPECT_FALSE(Exists(registry + "/machine.hive.new"));
  const std::string id = std::to_string(member_.uid);
  const std::string own = registry + "/users/" + id;
  const mode_t saved = ::umask(0);
  EXPECT_EQ(0, kivtest::RunAsAccount(member_, [&] {
    return kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"register", "--user"}, root_);
  }));
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(own.c_str(), &st));
  EXPECT_EQ(member_.uid, st.st_uid);
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_EQ(0644u, ModeOf(own + "/user-" + id + ".hive"));
}

// An account that builds the server in a folder of its own, with a umask that lets its group
// write (002, the common default where each account has a group of its own), registers and
// uses it in a machine root of its own: its private group is only itself. Where the group is
// shared (the member's, or the private group once another account is listed in it), the same
// library is refused.
TEST_F(RegistryTrust, AnAccountsOwnBuildWorksWhereOnlyItsPrivateGroupMayWrite) {
  struct Case {
    const char* who;
    const kivtest::RealAccount* account;
    bool shareGroup;  // the member joins the account's group first
    bool loads;
  };
  const Case cases[] = {{"an account with a private group", &outsider_, false, true},
                        {"a member of a shared group", &member_, false, false},
                        {"a private group with another member", &outsider_, true, false}};
  const std::string bytes = ReadAll(KIV_SERVER_LIBRARY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::string why;
    if (c.shareGroup) {
      ASSERT_TRUE(accounts_.JoinGroupOf(member_, *c.account, &why)) << why;
    }
    DropRoot();
    FreshRoot();
    const std::string library = attackerDir_ + "/libKivUidTsbIf64.so";
    const std::string own = attackerDir_ + "/root";
    ASSERT_EQ(0, ::mkdir(attackerDir_.c_str(), 0775));  // the account's own, as umask 002 makes it
    ASSERT_EQ(0, ::chmod(attackerDir_.c_str(), 0775));
    ASSERT_EQ(0, ::chown(attackerDir_.c_str(), c.account->uid, c.account->gid));
    const int code = kivtest::RunAsAccount(*c.account, [&] {
      ::umask(002);
      if (!WriteAll(library, bytes)) return 1;
      if (::chmod(library.c_str(), 0775) != 0) return 2;
      if (kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"register", library}, own) != 0) return 3;
      return kivtest::RunForkedChild(KIV_KIVUID_PROGRAM, {"count"}, own) == 0 ? 0 : 4;
    });
    EXPECT_EQ(c.loads ? 0 : 4, code);
  }
}

// The same refusals without other accounts, in this process's own machine root: each way a
// hive or its folder could have been written by someone else, or lead elsewhere, fails the
// calls with ERROR_ACCESS_DENIED, and the class loader says the registry cannot be read.
TEST(RegistryTrustRefusals, HivesOrFoldersThatOthersCouldWriteAreRefused) {
  plat::ScopedKey k;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KivTrust", 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, k.Receive(),
                                                 nullptr));
  k.Reset();
  const std::string registry = plat::posix::MachineRoot() + "/registry";
  const std::string hive = registry + "/machine.hive";
  const std::string aside = plat::posix::MachineRoot() + "/aside";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const Case cases[] = {
      {"a hive the group may write", [&] { ::chmod(hive.c_str(), 0664); },
       [&] { ::chmod(hive.c_str(), 0644); }},
      {"a hive everyone may write", [&] { ::chmod(hive.c_str(), 0646); },
       [&] { ::chmod(hive.c_str(), 0644); }},
      {"a hive with a second name", [&] { ::link(hive.c_str(), aside.c_str()); },
       [&] { ::unlink(aside.c_str()); }},
      {"a hive that is a link",
       [&] {
         ::rename(hive.c_str(), aside.c_str());
         ::symlink(aside.c_str(), hive.c_str());
       },
       [&] { ::rename(aside.c_str(), hive.c_str()); }},
      {"a lock file that is a link",
       [&] {
         ::rename((hive + ".lock").c_str(), aside.c_str());
         ::symlink(aside.c_str(), (hive + ".lock").c_str());
       },
       [&] { ::rename(aside.c_str(), (hive + ".lock").c_str()); }},
      {"a folder the group may write", [&] { ::chmod(registry.c_str(), 0775); },
       [&] { ::chmod(registry.c_str(), 0755); }},
      {"a folder that is a link",
       [&] {
         ::rename(registry.c_str(), aside.c_str());
         ::symlink(aside.c_str(), registry.c_str());
       },
       [&] {
         ::unlink(registry.c_str());
         ::rename(aside.c_str(), registry.c_str());
       }},
  };
  const CLSID store = KIV_CLSID_KIVUIDTSB_INIT;
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KivTrust", 0, KEY_READ,
                                  k.Receive()))
        << c.what;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KivTrust\\More", 0, nullptr,
                                    0, KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr))
        << c.what;
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(REGDB_E_READREGDB, plat::CoCreateInstance(store, nullptr, CLSCTX_INPROC_SERVER,
                                                        IID_IUnknown, &object))
        << c.what;
    EXPECT_EQ(nullptr, object);
    c.mend();
    EXPECT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KivTrust", 0,
                                                 KEY_READ, k.Receive()))
        << c.what;
    k.Reset();
  }
  EXPECT_EQ(ERROR_SUCCESS, plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\KivTrust"));
}

// An account's hive kept in registry/ before it moved to a folder of the account's own is read
// until the new one is first written, which then holds it; one that fails the checks is not
// read and denies nothing.
TEST(RegistryTrustRefusals, AnAccountsHiveKeptBeforeTheMoveIsReadUntilTheFirstChange) {
  const std::string registry = plat::posix::MachineRoot() + "/registry";
  const std::string id = std::to_string(::getuid());
  const std::string current = registry + "/users/" + id + "/user-" + id + ".hive";
  const std::string legacy = registry + "/user-" + id + ".hive";
  const std::string aside = plat::posix::MachineRoot() + "/hive-aside";
  plat::ScopedKey k;
  // The account's current hive exists (the folder too) but is put aside for the test.
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"Software", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
  k.Reset();
  ASSERT_EQ(0, ::rename(current.c_str(), aside.c_str()));
  ASSERT_TRUE(WriteAll(legacy, "KIVHIVE 1\nK 0 \"\nK 1 \"Software\nK 2 \"KivLegacy\nEND\n"));
  ASSERT_EQ(0, ::chmod(legacy.c_str(), 0644));
  EXPECT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\KivLegacy", 0,
                                               KEY_READ, k.Receive()));
  k.Reset();
  ASSERT_EQ(0, ::chmod(legacy.c_str(), 0664));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\KivLegacy",
                                                      0, KEY_READ, k.Receive()));
  ASSERT_EQ(0, ::chmod(legacy.c_str(), 0644));
  EXPECT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\KivLegacy\\Then",
                                                 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 k.Receive(), nullptr));
  k.Reset();
  ::unlink(legacy.c_str());
  EXPECT_EQ(ERROR_SUCCESS, plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\KivLegacy\\Then",
                                               0, KEY_READ, k.Receive()));
  k.Reset();
  EXPECT_EQ(0644u, ModeOf(current));
  ASSERT_EQ(0, ::rename(aside.c_str(), current.c_str()));
}

// The server library finds the libraries it needs only in folders named by full path: an
// entry of its search path that is empty or relative is the loading process's working folder,
// where any account may have put a library of the needed name for root's script or program
// (one that has not loaded them already) to run when it loads the server.
TEST(RegistryTrustRefusals, TheServerLibrarySearchesNoRelativeFolder) {
  void* server = ::dlopen(KIV_SERVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, server) << ::dlerror();
  Dl_serinfo size{};
  ASSERT_EQ(0, ::dlinfo(server, RTLD_DI_SERINFOSIZE, &size));
  std::vector<char> buffer(size.dls_size);
  auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
  ASSERT_EQ(0, ::dlinfo(server, RTLD_DI_SERINFOSIZE, info));
  ASSERT_EQ(0, ::dlinfo(server, RTLD_DI_SERINFO, info));
  for (unsigned i = 0; i < info->dls_cnt; ++i) {
    const char* folder = info->dls_serpath[i].dls_name;
    EXPECT_EQ('/', folder[0]) << "searched: \"" << folder << "\"";
  }
  ::dlclose(server);
}

}  // namespace
#endif
