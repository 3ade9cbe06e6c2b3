/*
 * Forks a child that either becomes another program or runs a function with a fault armed, then
 * waits for it and judges its exit status. The child leaves through _exit, so it doesn't run the
 * exit handlers or flush the stdio buffers copied from the parent.
 */
#include "tests/support/forked_child.h"

#if !defined(_WIN32)
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fault.h"

namespace kivtest {

int RunForkedChild(const std::string& program, const std::vector<std::string>& args,
                   const std::string& root, const ChildAccount* account) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The user is switched last, since giving up root also gives up the right to change groups.
    if (account != nullptr &&
        (::setgroups(account->groups.size(), account->groups.data()) != 0 ||
         ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)) {
      ::_exit(100);
    }
    ::setenv("KIV_PLATFORM_ROOT", root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(101);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

bool EndsAtPoint(const char* point, const std::function<void()>& steps) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Armed only in the child; steps that run to the end exit with 0.
    const plat::fault::ScopedFault ended(point, plat::fault::kExitProcess);
    steps();
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == plat::fault::kExitProcessCode;
}

}  // namespace kivtest
#endif
