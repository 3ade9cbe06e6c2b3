#pragma once
// POSIX test helper: real accounts of this machine (useradd, groupadd), made for one test and
// removed after it, for the tests of what one account may do to another's files. Making them
// needs root and the account tools; where either is missing the test skips with the reason.
#if !defined(_WIN32)
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kivtest {

struct RealAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
};

class RealAccounts {
 public:
  RealAccounts() = default;
  ~RealAccounts();  // removes every account, then the group
  RealAccounts(const RealAccounts&) = delete;
  RealAccounts& operator=(const RealAccounts&) = delete;

  // Makes the group `group` (a name unique to this process is formed from it). False with
  // *why set when it cannot be made.
  bool MakeGroup(const std::string& group, std::string* why);
  gid_t Group() const { return groupId_; }
  // Makes an account whose primary group is the group made above (member) or a group of its
  // own (not a member). False with *why set when it cannot be made.
  bool MakeAccount(const std::string& name, bool member, RealAccount* account, std::string* why);
  // Adds `account` to the group of `owner`'s name (the private group of an account made as no
  // member), as a listed member. False with *why set when it cannot.
  bool JoinGroupOf(const RealAccount& account, const RealAccount& owner, std::string* why);

 private:
  std::string group_;
  gid_t groupId_ = 0;
  std::vector<std::string> accounts_;
};

// Runs `steps` in a forked child as `account` (its groups from the account database); the
// child's exit code is steps' result, 100 when the switch failed, 200 when it did not exit.
int RunAsAccount(const RealAccount& account, const std::function<int()>& steps);

}  // namespace kivtest
#endif
