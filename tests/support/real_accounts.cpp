#include "tests/support/real_accounts.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kivtest {
namespace {

// Runs an account tool with `args`; its exit code (127 when it could not be started). The
// tools lock the account files and give up when another process holds them: tried again.
int RunTool(const std::vector<std::string>& args) {
  for (int attempt = 0;; ++attempt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 127;
    const int code = WEXITSTATUS(status);
    // 1 and 10 are the tools' "cannot lock or update the account files".
    if ((code != 1 && code != 10) || attempt == 20) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

}  // namespace

RealAccounts::~RealAccounts() {
  for (const std::string& name : accounts_) RunTool({Tool("userdel"), name});
  if (!group_.empty()) RunTool({Tool("groupdel"), group_});
}

bool RealAccounts::MakeGroup(const std::string& group, std::string* why) {
  if (::geteuid() != 0) {
    *why = "making accounts (groupadd, useradd) needs root; run the tests as root to include "
           "the cases with other accounts";
    return false;
  }
  if (Tool("groupadd").empty() || Tool("useradd").empty()) {
    *why = "groupadd or useradd is missing on this machine";
    return false;
  }
  const std::string name = group + std::to_string(::getpid());
  if (const int code = RunTool({Tool("groupadd"), name}); code != 0) {
    *why = "groupadd " + name + " failed with " + std::to_string(code);
    return false;
  }
  group_ = name;
  const struct group* found = ::getgrnam(name.c_str());
  if (found == nullptr) {
    *why = "the group " + name + " was made but is not found";
    return false;
  }
  groupId_ = found->gr_gid;
  return true;
}

bool RealAccounts::MakeAccount(const std::string& name, bool member, RealAccount* account,
                               std::string* why) {
  const std::string full = name + std::to_string(::getpid());
  std::vector<std::string> args{Tool("useradd"), "-M", "-s", "/bin/false"};
  if (member) {
    args.insert(args.end(), {"-N", "-g", group_});
  } else {
    args.push_back("-U");
  }
  args.push_back(full);
  if (const int code = RunTool(args); code != 0) {
    *why = "useradd " + full + " failed with " + std::to_string(code);
    return false;
  }
  accounts_.push_back(full);
  const struct passwd* found = ::getpwnam(full.c_str());
  if (found == nullptr) {
    *why = "the account " + full + " was made but is not found";
    return false;
  }
  *account = RealAccount{full, found->pw_uid, found->pw_gid};
  return true;
}

bool RealAccounts::JoinGroupOf(const RealAccount& account, const RealAccount& owner,
                               std::string* why) {
  if (const int code = RunTool({Tool("usermod"), "-a", "-G", owner.name, account.name});
      code != 0) {
    *why = "usermod -a -G " + owner.name + " " + account.name + " failed with " +
           std::to_string(code);
    return false;
  }
  return true;
}

int RunAsAccount(const RealAccount& account, const std::function<int()>& steps) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::initgroups(account.name.c_str(), account.gid) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0) {
      ::_exit(100);
    }
    ::_exit(steps());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace kivtest
#endif
