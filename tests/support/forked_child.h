#pragma once
// POSIX test helper: a program run in a forked child with a machine root of its own and, when
// asked, as another account, for the tests of what one account may do to another's objects.
#if !defined(_WIN32)
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kivtest {

struct ChildAccount {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // the supplementary groups; empty: none
};

// `program` with `args` in a forked process (nothing attached yet) whose KIV_PLATFORM_ROOT is
// `root`, as `account` when given (groups, group, then user; exit 100 when a switch fails);
// its exit code, 101 when the program could not be started, 200 when it did not exit.
int RunForkedChild(const std::string& program, const std::vector<std::string>& args,
                   const std::string& root, const ChildAccount* account = nullptr);

// Runs `steps` in a forked child with the fault point `point` armed to end the process there
// (plat::fault::kExitProcess), as a kill at that point would; true when the child ended there.
bool EndsAtPoint(const char* point, const std::function<void()>& steps);

}  // namespace kivtest
#endif
