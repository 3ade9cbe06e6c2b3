#include "platform/posix/root.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fault.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/place_posix.h"

#ifndef KIV_MACHINE_GROUP
#define KIV_MACHINE_GROUP "kivuidtsb"
#endif

namespace plat::posix {
namespace {

bool GroupNamed(const char* name, gid_t* gid) {
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

// Makes the folder `path` on the way to the machine root, with the mode set after making so
// the umask does not narrow it; a folder that exists is left as it is.
void MakeLevel(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return;
  const UniqueFd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (made.Valid() && ::fstat(made.Get(), &st) == 0 && st.st_uid == ::geteuid()) {
    ::fchmod(made.Get(), 0755);
  }
}

// A root of this account's that its group may write but whose entries any member could rename
// or remove (made 02775 before the sticky bit was given) gets the sticky bit: a member could
// otherwise move root's registry away and deny every account its registrations.
void KeepEntriesApart(const std::string& path) {
  const UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!root.Valid() || ::fstat(root.Get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) {
    return;
  }
  if (::fchmod(root.Get(), (st.st_mode & 07777) | S_ISVTX) != 0) {
    // Left as it is: the registry refuses what it cannot trust.
  }
}

}  // namespace

bool MakingPoint(const char* name) { return fault::Fire(name); }

void MakeMachineRoot(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) KeepEntriesApart(path);
    return;
  }
  if (errno != ENOENT) return;
  // Made whole under a private name, then put in place: a process starting meanwhile must not
  // take the mode and group of a root that is still 0700 of the creator's group.
  std::string temp = path + ".XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) return;
  bool made = !MakingPoint("MachineRootMade");
  gid_t gid = 0;
  if (made && GroupNamed(KIV_MACHINE_GROUP, &gid)) {
    if (::chown(temp.c_str(), static_cast<uid_t>(-1), gid) != 0) {
      // Not a member: the root keeps the creator's group.
    }
  }
  // The group may make its own entries in the root; the sticky bit keeps each account from
  // renaming or removing another's (the registry, the named objects' folder).
  made = made && ::chmod(temp.c_str(), 03775) == 0;
  // Never onto a root that a faster process put in place meanwhile.
  if (!made || PlaceWithoutReplacing(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str()) != 0) {
    ::rmdir(temp.c_str());
  }
}

const std::string& MachineRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("KIV_PLATFORM_ROOT");
    std::string path = (env != nullptr && *env != '\0') ? env : "/var/lib/kivuidtsb";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Create each missing level, 0755 whatever the umask (a narrower one would keep other
    // accounts from reaching the root); errors surface at the first call that needs the root.
    for (size_t pos = 1; pos < path.size(); ++pos) {
      if (path[pos] == '/') MakeLevel(path.substr(0, pos));
    }
    MakeMachineRoot(path);
    return path;
  }();
  return root;
}

bool MachineGroup(gid_t* group, DWORD* error) {
  struct stat st;
  if (::lstat(MachineRoot().c_str(), &st) != 0) {
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & S_IWOTH) != 0) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  *group = st.st_gid;
  return true;
}

bool TrustedOwner(uid_t owner, gid_t group) {
  if (owner == 0 || owner == ::geteuid()) return true;
  std::vector<char> buffer(16384);
  struct passwd account;
  struct passwd* found = nullptr;
  if (::getpwuid_r(owner, &account, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  if (found->pw_gid == group) return true;
  const std::string name = found->pw_name;
  std::vector<char> groupBuffer(65536);
  struct group entry;
  struct group* members = nullptr;
  if (::getgrgid_r(group, &entry, groupBuffer.data(), groupBuffer.size(), &members) != 0 ||
      members == nullptr) {
    return false;
  }
  for (char** m = members->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (name == *m) return true;
  }
  return false;
}

bool MakeSharedDirectory(const std::string& path, gid_t group, DWORD* error) {
  std::string temp = path + ".XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) {
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  const bool made = ::chown(temp.c_str(), static_cast<uid_t>(-1), group) == 0 &&
                    ::chmod(temp.c_str(), 02770) == 0;
  const int savedErrno = errno;
  // Never onto a directory that a faster process put in place meanwhile: a process about to
  // make the segment in it would find it gone.
  if (!made || PlaceWithoutReplacing(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str()) != 0) {
    ::rmdir(temp.c_str());  // a faster process made it, or it could not be made
  }
  if (!made) {
    *error = Win32ErrorFromErrno(savedErrno);
    return false;
  }
  return true;
}

bool SharedDirectory(const std::string& path, gid_t group, DWORD* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = Win32ErrorFromErrno(errno);
      return false;
    }
    if (!MakeSharedDirectory(path, group, error)) return false;
    if (::lstat(path.c_str(), &st) != 0) {
      *error = Win32ErrorFromErrno(errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_gid != group || (st.st_mode & 07777) != 02770 ||
      !TrustedOwner(st.st_uid, group)) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

}  // namespace plat::posix
