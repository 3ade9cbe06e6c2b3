// POSIX back end of the registry: two hives below the machine root, each one file.
//   <root>/registry/machine.hive                   HKEY_LOCAL_MACHINE
//   <root>/registry/users/<uid>/user-<uid>.hive    HKEY_CURRENT_USER of account <uid>
// Every call reads the hive under a lock on "<hive>.lock" (shared to read, exclusive to
// change), works on the tree in memory and, when it changed something, writes the whole tree
// to "<hive>.new", flushes it and renames it over the hive. A hive therefore only ever holds a
// complete tree, and two writers never lose each other's changes. A reader that cannot open
// the lock file (missing, or not readable by its account) reads the hive without it.
//
// File form (UTF-8 lines): "KIVHIVE 1", then the keys in pre-order, each "K <depth> <name>"
// followed by its values "V <name> <type> <hex data>", then "END". Names are escaped (%XX for
// '%', blanks, controls and non-ASCII bytes of the UTF-8 form; %uXXXX for a UTF-16 surrogate
// without its partner, which UTF-8 cannot hold) and prefixed with '"', so an empty name is '"'.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/place_posix.h"
#include "platform/posix/root.h"
#include "platform/text.h"

namespace plat {
namespace {

constexpr size_t kMaxNameLength = 255;

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::u16string name;
  std::map<std::u16string, Value> values;                // by folded name
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name
};

// ---- file form ------------------------------------------------------------------------

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::string Escape(std::u16string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    const bool pair = IsHighSurrogate(c) && i + 1 < name.size() && IsLowSurrogate(name[i + 1]);
    if (!pair && (IsHighSurrogate(c) || IsLowSurrogate(c))) {
      out += "%u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
      continue;
    }
    for (unsigned char b : Utf16ToUtf8(name.substr(i, pair ? 2 : 1))) {
      if (b <= 0x20 || b >= 0x7F || b == '%') {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      } else {
        out += static_cast<char>(b);
      }
    }
    if (pair) ++i;
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& token, std::u16string* name) {
  if (token.empty() || token[0] != '"') return false;
  name->clear();
  std::string utf8;  // the UTF-8 bytes since the last lone surrogate
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] != '%') {
      utf8 += token[i];
      continue;
    }
    if (i + 1 < token.size() && token[i + 1] == 'u') {
      if (i + 5 >= token.size()) return false;
      unsigned unit = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = HexDigit(token[k]);
        if (d < 0) return false;
        unit = unit * 16 + static_cast<unsigned>(d);
      }
      *name += Utf8ToUtf16(utf8);
      utf8.clear();
      *name += static_cast<char16_t>(unit);
      i += 5;
      continue;
    }
    if (i + 2 >= token.size()) return false;
    const int hi = HexDigit(token[i + 1]), lo = HexDigit(token[i + 2]);
    if (hi < 0 || lo < 0) return false;
    utf8 += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *name += Utf8ToUtf16(utf8);
  return true;
}

void WriteKey(const Key& key, int depth, std::string* out) {
  *out += "K " + std::to_string(depth) + " " + Escape(key.name) + "\n";
  for (const auto& [folded, v] : key.values) {
    *out += "V " + Escape(v.name) + " " + std::to_string(v.type) + " ";
    static const char kHex[] = "0123456789ABCDEF";
    for (BYTE b : v.data) {
      *out += kHex[b >> 4];
      *out += kHex[b & 15];
    }
    *out += "\n";
  }
  for (const auto& [folded, sub] : key.subkeys) WriteKey(*sub, depth + 1, out);
}

std::string Serialise(const Key& root) {
  std::string out = "KIVHIVE 1\n";
  WriteKey(root, 0, &out);
  out += "END\n";
  return out;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos <= line.size()) {
    const size_t next = line.find(' ', pos);
    words.push_back(line.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return words;
}

// False for a text that is not a complete hive.
bool Parse(const std::string& text, Key* root) {
  std::vector<Key*> stack;
  size_t pos = 0;
  bool first = true, ended = false;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) return false;
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (ended) return false;
    if (first) {
      if (line != "KIVHIVE 1") return false;
      first = false;
      continue;
    }
    if (line == "END") {
      ended = true;
      continue;
    }
    const std::vector<std::string> w = SplitWords(line);
    if (w.size() == 3 && w[0] == "K") {
      const size_t depth = std::strtoul(w[1].c_str(), nullptr, 10);
      std::u16string name;
      if (!Unescape(w[2], &name) || (depth != 0 && depth > stack.size())) return false;
      if (depth == 0) {
        if (!stack.empty()) return false;
        root->name = name;
        stack.push_back(root);
        continue;
      }
      if (stack.empty()) return false;
      stack.resize(depth);
      auto sub = std::make_unique<Key>();
      sub->name = name;
      Key* raw = sub.get();
      stack.back()->subkeys[FoldAscii(name)] = std::move(sub);
      stack.push_back(raw);
    } else if ((w.size() == 4 || w.size() == 3) && w[0] == "V" && !stack.empty()) {
      Value v;
      if (!Unescape(w[1], &v.name)) return false;
      v.type = static_cast<DWORD>(std::strtoul(w[2].c_str(), nullptr, 10));
      const std::string hex = w.size() == 4 ? w[3] : std::string();
      if (hex.size() % 2 != 0) return false;
      for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
      }
      stack.back()->values[FoldAscii(v.name)] = std::move(v);
    } else {
      return false;
    }
  }
  return ended || first;  // an empty file is an empty hive
}

// ---- hives ----------------------------------------------------------------------------

enum class Hive { kMachine, kUser };

// Where each hive lives and who may have written it. The machine hive's folder belongs to root
// or to the owner of the machine root and no one else may write it; each account's hive is in
// a folder of that account's, below `users/`, which every account may write but where, like
// /tmp, each may rename or remove only its own. A folder or file that anyone else could have
// written is refused (ERROR_ACCESS_DENIED) before a byte of it is read, so what a hive names
// (a server library above all) was written by an account that the reader trusts already.
//   <root>/registry/                     0755, root or the machine root's owner
//   <root>/registry/machine.hive{,.new}   0644, the same owners
//   <root>/registry/machine.hive.lock     0600, the same owners
//   <root>/registry/users/               01777, the same owners
//   <root>/registry/users/<uid>/         0755, the account <uid> (or root)
//   <root>/registry/users/<uid>/user-<uid>.hive{,.new}   0644, the same (.lock 0600)
// A lock file is closed to everyone but its owner: a lock may be taken through any open of a
// file, reading included, and one held by another account would hold every call on the hive.
// Until an account's hive is first written in its folder, the one it had in registry/ (where
// it was kept before) is read in its place, when it passes the same checks.
struct Place {
  posix::UniqueFd folder;  // the hive's folder, opened without following a link
  std::string name;        // the hive's file name in it
  std::string path;        // for error texts
  uid_t owner = 0;         // besides root, the one account whose files are trusted here
  posix::UniqueFd legacy;  // for an account's hive: registry/, where it was kept before
};

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kUsersMode = 01777;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kLockMode = 0600;

bool Trusted(const struct stat& st, uid_t owner) {
  return st.st_uid == 0 || st.st_uid == owner;
}

// Opens `name` in `at` as a folder without following a link, making it with `mode` when it
// is missing and `make`; then checks that it is a folder of a trusted owner that no one else
// may write (or, with `shared`, that carries the sticky bit). The mode is set explicitly, so
// the umask never widens it.
DWORD OpenFolder(int at, const char* name, bool make, uid_t owner, mode_t mode, bool shared,
                 posix::UniqueFd* folder, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  folder->Reset(::openat(at, name, kFlags));
  if (!folder->Valid() && errno == ENOENT && make) {
    if (::mkdirat(at, name, 0700) == 0) {
      posix::UniqueFd made(::openat(at, name, kFlags));
      struct stat st;
      if (made.Valid() && ::fstat(made.Get(), &st) == 0 && st.st_uid == ::geteuid()) {
        ::fchmod(made.Get(), mode);
      }
    } else if (errno != EEXIST) {
      return posix::Win32ErrorFromErrno(errno, path);
    }
    folder->Reset(::openat(at, name, kFlags));
  }
  if (!folder->Valid()) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    // A link (ELOOP, or ENOTDIR for a link to a file) is refused like a folder of a stranger.
    if (errno == ELOOP || errno == ENOTDIR) return ERROR_ACCESS_DENIED;
    return posix::Win32ErrorFromErrno(errno, path);
  }
  struct stat st;
  if (::fstat(folder->Get(), &st) != 0) return posix::Win32ErrorFromErrno(errno, path);
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!Trusted(st, owner) || (othersWrite && !(shared && (st.st_mode & S_ISVTX) != 0))) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Checks a hive file opened without following a link: a regular file with one name, of a
// trusted owner, that no one else may write.
DWORD CheckFile(int fd, uid_t owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return posix::Win32ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !Trusted(st, owner) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Opens a hive's companion `name` in its folder without following a link, and checks it.
// Opens `name` in the folder `at` without following a link, and checks it (files of `owner`
// or root). *openErrno: the open's errno when the open itself failed, else 0.
DWORD OpenFileAt(int at, uid_t owner, const std::string& path, const std::string& name,
                 int flags, posix::UniqueFd* fd, int* openErrno = nullptr,
                 mode_t mode = kFileMode) {
  fd->Reset(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (openErrno != nullptr) *openErrno = fd->Valid() ? 0 : errno;
  if (!fd->Valid()) {
    if (errno == ELOOP) return ERROR_ACCESS_DENIED;
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    return posix::Win32ErrorFromErrno(errno, path);
  }
  if (const DWORD e = CheckFile(fd->Get(), owner)) {
    fd->Reset();
    return e;
  }
  const int status = ::fcntl(fd->Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd->Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return posix::Win32ErrorFromErrno(errno, path);
  }
  return ERROR_SUCCESS;
}

// A hive's companion `name` in the hive's folder.
DWORD OpenFile(const Place& place, const std::string& name, int flags, posix::UniqueFd* fd,
               int* openErrno = nullptr, mode_t mode = kFileMode) {
  return OpenFileAt(place.folder.Get(), place.owner, place.path, name, flags, fd, openErrno,
                    mode);
}

// Moves `registry` in the machine root aside, unread, when it is another account's (a folder
// or a link that a member made before root or the keeper made the machine's), so that the
// keeper's change can make the machine's own; true when it was moved. What the keeper made
// itself but others could write is left for the machine's administrator to look at.
bool SetAsideStranger(int rootFd, uid_t keeper) {
  struct stat st;
  if (::fstatat(rootFd, "registry", &st, AT_SYMLINK_NOFOLLOW) != 0 || Trusted(st, keeper)) {
    return false;
  }
  for (int n = 0; n < 8; ++n) {
    const std::string aside = "registry.of-" + std::to_string(st.st_uid) + "." +
                              std::to_string(::getpid()) + "." + std::to_string(n);
    if (posix::PlaceWithoutReplacing(rootFd, "registry", rootFd, aside.c_str()) == 0) {
      return true;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return false;
  }
  return false;
}

// The folder of `hive`, checked; made where it is missing and `make` (a change), as far as
// this account may make it. ERROR_FILE_NOT_FOUND when a reader finds it missing.
DWORD OpenPlace(Hive hive, bool make, Place* place) {
  const std::string root = posix::MachineRoot();
  // Searching the root is enough: the steps below are opened through it.
  posix::UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.Valid()) {
    return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED
                                              : posix::Win32ErrorFromErrno(errno, root);
  }
  struct stat rootStat;
  if (::fstat(rootFd.Get(), &rootStat) != 0) return posix::Win32ErrorFromErrno(errno, root);
  // A machine root that accounts outside its group may write could hold anything.
  if ((rootStat.st_mode & S_IWOTH) != 0 && (rootStat.st_mode & S_ISVTX) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  const uid_t keeper = rootStat.st_uid;  // the machine's registry is root's or the root owner's
  const bool mayKeep = ::geteuid() == 0 || ::geteuid() == keeper;
  std::string path = root + "/registry";
  posix::UniqueFd registry;
  DWORD opened = OpenFolder(rootFd.Get(), "registry", make && mayKeep, keeper, kFolderMode,
                            false, &registry, path);
  if (opened == ERROR_ACCESS_DENIED && make && mayKeep && SetAsideStranger(rootFd.Get(), keeper)) {
    opened = OpenFolder(rootFd.Get(), "registry", /*make=*/true, keeper, kFolderMode,
                        /*shared=*/false, &registry, path);
  }
  if (DWORD e = opened) {
    // Only root and the machine root's owner make the machine's registry.
    return e == ERROR_FILE_NOT_FOUND && make ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : e;
  }
  posix::UniqueFd users;
  path += "/users";
  if (hive == Hive::kMachine) {
    // Made with the registry, so that every account finds where to make its own folder.
    if (make && mayKeep) {
      OpenFolder(registry.Get(), "users", /*make=*/true, keeper, kUsersMode, /*shared=*/true,
                 &users, path);
    }
    path = root + "/registry";
    place->folder = std::move(registry);
    place->name = "machine.hive";
    place->path = path + "/machine.hive";
    place->owner = keeper;
    return ERROR_SUCCESS;
  }
  place->legacy = std::move(registry);
  if (DWORD e = OpenFolder(place->legacy.Get(), "users", make && mayKeep, keeper, kUsersMode,
                           true, &users, path)) {
    return e == ERROR_FILE_NOT_FOUND && make ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : e;
  }
  const uid_t self = ::getuid();
  const std::string id = std::to_string(self);
  path += "/" + id;
  posix::UniqueFd own;
  if (DWORD e = OpenFolder(users.Get(), id.c_str(), make, self, kFolderMode, /*shared=*/false,
                           &own, path)) {
    return e;
  }
  place->folder = std::move(own);
  place->name = "user-" + id + ".hive";
  place->path = path + "/" + place->name;
  place->owner = self;
  return ERROR_SUCCESS;
}

// Serialises threads of this process beside the file lock, which orders processes.
std::mutex& ProcessLock() {
  static std::mutex lock;
  return lock;
}

// One call's view of a hive: locked, read, and written back by Commit.
class HiveSession {
 public:
  HiveSession(Hive hive, bool write) : write_(write) {
    error_ = OpenPlace(hive, write, &place_);
    if (error_ == ERROR_FILE_NOT_FOUND && !write) {
      // Nothing made yet: an empty hive (or the one kept before in registry/).
      missing_ = true;
      error_ = ReadLegacy();
      return;
    }
    if (error_ != ERROR_SUCCESS) return;
    // A reader needs no write access: the lock file is opened for reading, and where it is
    // missing or closed to this account the hive is read without it (a writer replaces the
    // hive by a rename, so a reader always sees one whole tree).
    const std::string lock = place_.name + ".lock";
    int openErrno = 0;
    error_ = OpenFile(place_, lock, write ? O_RDWR | O_CREAT : O_RDONLY, &lock_, &openErrno,
                      kLockMode);
    if (!write && (openErrno == ENOENT || openErrno == EACCES)) {
      error_ = Read();
      return;
    }
    if (error_ != ERROR_SUCCESS) return;
    if (write) FixMode(lock_.Get(), kLockMode);
    while (::flock(lock_.Get(), write ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        error_ = posix::Win32ErrorFromErrno(errno, place_.path);
        return;
      }
    }
    error_ = Read();
  }
  HiveSession(const HiveSession&) = delete;
  HiveSession& operator=(const HiveSession&) = delete;

  DWORD Error() const { return error_; }
  Key& Root() { return root_; }

  // Writes the changed tree: a complete copy first, made new in the hive's folder (a name left
  // there before is removed, never followed or reused), then the rename.
  DWORD Commit() {
    if (!write_ || missing_) return ERROR_INVALID_FUNCTION;
    const std::string text = Serialise(root_);
    const std::string tmp = place_.name + ".new";
    const int at = place_.folder.Get();
    if (::unlinkat(at, tmp.c_str(), 0) != 0 && errno != ENOENT) {
      return posix::Win32ErrorFromErrno(errno, place_.path);
    }
    posix::UniqueFd fd;
    if (DWORD e = OpenFile(place_, tmp, O_WRONLY | O_CREAT | O_EXCL, &fd)) return e;
    FixMode(fd.Get(), kFileMode);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return posix::Win32ErrorFromErrno(n < 0 ? errno : ENOSPC, place_.path);
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd.Get()) != 0) return posix::Win32ErrorFromErrno(errno, place_.path);
    if (::close(fd.Release()) != 0) return posix::Win32ErrorFromErrno(errno, place_.path);
    if (::renameat(at, tmp.c_str(), at, place_.name.c_str()) != 0) {
      return posix::Win32ErrorFromErrno(errno, place_.path);
    }
    ::fsync(at);
    return ERROR_SUCCESS;
  }

 private:
  // The hive's files have their own modes (the hive readable by every account, the lock
  // file by its owner only), whatever the umask of the process that made them; a lock file
  // made before with the hive's mode is closed at the next change.
  static void FixMode(int fd, mode_t mode) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) {
      ::fchmod(fd, mode);
    }
  }

  DWORD Read() {
    posix::UniqueFd fd;
    if (DWORD e = OpenFile(place_, place_.name, O_RDONLY, &fd)) {
      return e == ERROR_FILE_NOT_FOUND ? ReadLegacy() : e;
    }
    return ReadText(fd.Get());
  }

  // An account's hive as it was kept before it moved to a folder of its own: read while the
  // new one does not exist (the first change writes it there). One that fails the checks is
  // not read, and denies nothing.
  DWORD ReadLegacy() {
    if (!place_.legacy.Valid()) return ERROR_SUCCESS;
    const std::string name = "user-" + std::to_string(::getuid()) + ".hive";
    posix::UniqueFd fd;
    if (OpenFileAt(place_.legacy.Get(), ::getuid(), place_.path, name, O_RDONLY, &fd) !=
        ERROR_SUCCESS) {
      return ERROR_SUCCESS;
    }
    return ReadText(fd.Get());
  }

  DWORD ReadText(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return posix::Win32ErrorFromErrno(errno, place_.path);
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return Parse(text, &root_) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
  }

  bool write_;
  bool missing_ = false;
  Place place_;
  posix::UniqueFd lock_;  // closing it gives the lock back
  DWORD error_ = ERROR_SUCCESS;
  Key root_;
};

// ---- handles --------------------------------------------------------------------------

// An open key: its hive and its path of names from the hive's root. A key opened below
// HKEY_CLASSES_ROOT stays merged: `path` is then below Software\Classes, and each call finds
// the hive again.
struct KeyRef {
  Hive hive = Hive::kMachine;
  std::vector<std::u16string> path;
  bool merged = false;
};

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}
std::map<uintptr_t, KeyRef>& Table() {
  static std::map<uintptr_t, KeyRef> table;
  return table;
}
uintptr_t nextHandle = 0x1000;  // guarded by TableLock; never reused

const std::vector<std::u16string> kClasses = {u"Software", u"Classes"};

bool Predefined(HKEY key, KeyRef* ref) {
  const auto v = reinterpret_cast<uintptr_t>(key);
  if (v == 0x80000000u) {
    *ref = KeyRef{Hive::kMachine, {}, /*merged=*/true};
  } else if (v == 0x80000001u) {
    *ref = KeyRef{Hive::kUser, {}, /*merged=*/false};
  } else if (v == 0x80000002u) {
    *ref = KeyRef{Hive::kMachine, {}, /*merged=*/false};
  } else {
    return false;
  }
  return true;
}

bool Lookup(HKEY key, KeyRef* ref) {
  if (Predefined(key, ref)) return true;
  std::lock_guard<std::mutex> hold(TableLock());
  const auto it = Table().find(reinterpret_cast<uintptr_t>(key));
  if (it == Table().end()) return false;
  *ref = it->second;
  return true;
}

HKEY NewHandle(const KeyRef& ref) {
  std::lock_guard<std::mutex> hold(TableLock());
  const uintptr_t h = nextHandle;
  nextHandle += 4;
  Table()[h] = ref;
  return reinterpret_cast<HKEY>(h);
}

// Splits "a\b\c" into names. False for an empty component or a name too long.
bool SplitPath(const char16_t* subKey, std::vector<std::u16string>* names) {
  if (subKey == nullptr || *subKey == 0) return true;
  std::u16string part;
  for (const char16_t* p = subKey;; ++p) {
    if (*p == u'\\' || *p == 0) {
      if (part.empty() || part.size() > kMaxNameLength) return false;
      names->push_back(part);
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return true;
}

Key* Find(Key& root, const std::vector<std::u16string>& path) {
  Key* k = &root;
  for (const std::u16string& name : path) {
    const auto it = k->subkeys.find(FoldAscii(name));
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

bool ExistsIn(Hive hive, const std::vector<std::u16string>& path) {
  HiveSession s(hive, /*write=*/false);
  return s.Error() == ERROR_SUCCESS && Find(s.Root(), path) != nullptr;
}

std::vector<std::u16string> Join(std::vector<std::u16string> a,
                                 const std::vector<std::u16string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The concrete key that `ref` + `rest` names. Below HKEY_CLASSES_ROOT the per-user key is
// the one when it exists; otherwise the machine-wide one, where new keys are made.
KeyRef Resolve(const KeyRef& ref, const std::vector<std::u16string>& rest) {
  if (!ref.merged) return KeyRef{ref.hive, Join(ref.path, rest), /*merged=*/false};
  const std::vector<std::u16string> path = Join(kClasses, Join(ref.path, rest));
  if (ExistsIn(Hive::kUser, path)) return KeyRef{Hive::kUser, path, /*merged=*/false};
  return KeyRef{Hive::kMachine, path, /*merged=*/false};
}

// The reference a new handle keeps: merged below HKEY_CLASSES_ROOT, else the concrete key.
KeyRef HandleRef(const KeyRef& ref, const std::vector<std::u16string>& rest,
                 const KeyRef& target) {
  if (!ref.merged) return target;
  return KeyRef{Hive::kMachine, Join(ref.path, rest), /*merged=*/true};
}

// Runs `body` on the key that `key` + `subKey` names, inside one hive session.
template <typename Body>
LSTATUS WithKey(HKEY key, const char16_t* subKey, bool write, Body body) {
  KeyRef ref;
  if (!Lookup(key, &ref)) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> rest;
  if (!SplitPath(subKey, &rest)) return ERROR_INVALID_PARAMETER;
  const KeyRef target = Resolve(ref, rest);
  std::lock_guard<std::mutex> hold(ProcessLock());
  HiveSession s(target.hive, write);
  if (s.Error() != ERROR_SUCCESS) return static_cast<LSTATUS>(s.Error());
  bool changed = false;
  const LSTATUS r = body(s.Root(), target, rest.empty(), HandleRef(ref, rest, target), &changed);
  if (r == ERROR_SUCCESS && changed) return static_cast<LSTATUS>(s.Commit());
  return r;
}

// A missing key: ERROR_KEY_DELETED through a handle of its own, else not found.
// The classes root (Software\Classes, made with its first key) and the hive roots are never
// deleted keys.
LSTATUS Missing(bool handleItself, const KeyRef& target) {
  const bool deletable = !target.path.empty() && target.path != kClasses;
  return handleItself && deletable ? static_cast<LSTATUS>(ERROR_KEY_DELETED)
                                   : static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD, char16_t*, DWORD, REGSAM,
                        void*, HKEY* result, DWORD* disposition) {
  if (fault::Fire("RegCreateKeyExW")) return static_cast<LSTATUS>(GetLastError());
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef made;
  const LSTATUS r = WithKey(key, subKey, /*write=*/true,
                            [&](Key& root, const KeyRef& target, bool itself, const KeyRef& handle,
                                bool* changed) {
    Key* k = &root;
    bool created = false;
    for (size_t i = 0; i < target.path.size(); ++i) {
      auto& slot = k->subkeys[FoldAscii(target.path[i])];
      if (!slot) {
        if (itself) return Missing(/*handleItself=*/true, target);
        slot = std::make_unique<Key>();
        slot->name = target.path[i];
        created = true;
      }
      k = slot.get();
    }
    *changed = created;
    if (disposition != nullptr) {
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    made = handle;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
  if (r == ERROR_SUCCESS) *result = NewHandle(made);
  return r;
}

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD, REGSAM, HKEY* result) {
  if (fault::Fire("RegOpenKeyExW")) return static_cast<LSTATUS>(GetLastError());
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef found;
  const LSTATUS r = WithKey(key, subKey, /*write=*/false,
                            [&](Key& root, const KeyRef& target, bool itself, const KeyRef& handle,
                                bool*) {
    if (Find(root, target.path) == nullptr) return Missing(itself, target);
    found = handle;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
  if (r == ERROR_SUCCESS) *result = NewHandle(found);
  return r;
}

LSTATUS RegCloseKey(HKEY key) {
  KeyRef ref;
  if (Predefined(key, &ref)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> hold(TableLock());
  return Table().erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS
                                                              : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
  if (fault::Fire("RegSetValueExW")) return static_cast<LSTATUS>(GetLastError());
  if (data == nullptr && size != 0) return ERROR_NOACCESS;
  const std::u16string n = name ? name : u"";
  if (n.size() > 16383) return ERROR_INVALID_PARAMETER;
  return WithKey(key, nullptr, /*write=*/true, [&](Key& root, const KeyRef& target, bool, const KeyRef&, bool* changed) {
    Key* k = Find(root, target.path);
    if (k == nullptr) return Missing(/*handleItself=*/true, target);
    Value& v = k->values[FoldAscii(n)];
    if (v.name.empty()) v.name = n;
    v.type = type;
    v.data.assign(data, data + size);
    *changed = true;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD*, DWORD* type, BYTE* data,
                         DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string n = name ? name : u"";
  return WithKey(key, nullptr, /*write=*/false, [&](Key& root, const KeyRef& target, bool, const KeyRef&, bool*) {
    Key* k = Find(root, target.path);
    if (k == nullptr) return Missing(/*handleItself=*/true, target);
    const auto it = k->values.find(FoldAscii(n));
    if (it == k->values.end()) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    const Value& v = it->second;
    if (type != nullptr) *type = v.type;
    const auto needed = static_cast<DWORD>(v.data.size());
    if (size == nullptr) return static_cast<LSTATUS>(ERROR_SUCCESS);
    if (data != nullptr && *size < needed) {
      *size = needed;
      return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    if (data != nullptr && needed != 0) std::copy(v.data.begin(), v.data.end(), data);
    *size = needed;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* name) {
  if (fault::Fire("RegDeleteValueW")) return static_cast<LSTATUS>(GetLastError());
  const std::u16string n = name ? name : u"";
  return WithKey(key, nullptr, /*write=*/true, [&](Key& root, const KeyRef& target, bool, const KeyRef&, bool* changed) {
    Key* k = Find(root, target.path);
    if (k == nullptr) return Missing(/*handleItself=*/true, target);
    if (k->values.erase(FoldAscii(n)) == 0) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    *changed = true;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

namespace {
// Removes target (or, with keepTarget, only what is below it). requireLeaf: fail with
// ERROR_ACCESS_DENIED when it has subkeys.
LSTATUS DeleteKey(HKEY key, const char16_t* subKey, bool keepTarget, bool requireLeaf) {
  return WithKey(key, subKey, /*write=*/true, [&](Key& root, const KeyRef& target, bool itself,
                                        const KeyRef&, bool* changed) {
    Key* k = Find(root, target.path);
    if (k == nullptr) return Missing(itself, target);
    if (keepTarget) {
      *changed = !k->subkeys.empty() || !k->values.empty();
      k->subkeys.clear();
      k->values.clear();
      return static_cast<LSTATUS>(ERROR_SUCCESS);
    }
    if (target.path.empty()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);  // a hive root
    if (requireLeaf && !k->subkeys.empty()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    std::vector<std::u16string> parentPath(target.path.begin(), target.path.end() - 1);
    Find(root, parentPath)->subkeys.erase(FoldAscii(target.path.back()));
    *changed = true;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}
}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey) {
  if (fault::Fire("RegDeleteKeyW")) return static_cast<LSTATUS>(GetLastError());
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, /*keepTarget=*/false, /*requireLeaf=*/true);
}

LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey) {
  if (fault::Fire("RegDeleteTreeW")) return static_cast<LSTATUS>(GetLastError());
  return DeleteKey(key, subKey, /*keepTarget=*/subKey == nullptr || *subKey == 0,
                   /*requireLeaf=*/false);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength, DWORD*,
                      char16_t* keyClass, DWORD* classLength, void*) {
  if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(key, nullptr, /*write=*/false, [&](Key& root, const KeyRef& target, bool, const KeyRef&, bool*) {
    Key* k = Find(root, target.path);
    if (k == nullptr) return Missing(/*handleItself=*/true, target);
    if (index >= k->subkeys.size()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    auto it = k->subkeys.begin();
    std::advance(it, index);
    const std::u16string& n = it->second->name;
    if (*nameLength <= n.size()) return static_cast<LSTATUS>(ERROR_MORE_DATA);
    std::copy(n.begin(), n.end(), name);
    name[n.size()] = 0;
    *nameLength = static_cast<DWORD>(n.size());
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0) *keyClass = 0;
    if (classLength != nullptr) *classLength = 0;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, char16_t* keyClass, DWORD* classLength, DWORD*,
                         DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
                         DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptorSize, void*) {
  return WithKey(key, nullptr, /*write=*/false, [&](Key& root, const KeyRef& target, bool, const KeyRef&, bool*) {
    Key* k = Find(root, target.path);
    if (k == nullptr) return Missing(/*handleItself=*/true, target);
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const auto& [f, s] : k->subkeys) maxSub = std::max(maxSub, DWORD(s->name.size()));
    for (const auto& [f, v] : k->values) {
      maxName = std::max(maxName, DWORD(v.name.size()));
      maxData = std::max(maxData, DWORD(v.data.size()));
    }
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0) *keyClass = 0;
    if (classLength != nullptr) *classLength = 0;
    if (subKeys != nullptr) *subKeys = static_cast<DWORD>(k->subkeys.size());
    if (maxSubKeyLength != nullptr) *maxSubKeyLength = maxSub;
    if (maxClassLength != nullptr) *maxClassLength = 0;
    if (values != nullptr) *values = static_cast<DWORD>(k->values.size());
    if (maxValueNameLength != nullptr) *maxValueNameLength = maxName;
    if (maxValueLength != nullptr) *maxValueLength = maxData;
    if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

}  // namespace plat
