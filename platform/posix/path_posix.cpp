/*
 * Translates between Windows-style names and places in the POSIX tree, and opens the folder that
 * holds an object. MapPath chooses a base folder from the form of the name and lets
 * AppendComponents resolve the rest as text; UnmapPath goes the other way by matching prefixes.
 * The two meet in CurrentBase, which turns the working directory into its Windows form and maps
 * only the drive or share part back. OpenParent takes a mapped path and walks it by descriptors
 * below a drive or share folder. The machine root is compared in two spellings, as configured and
 * with links resolved, because getcwd reports the resolved one.
 */
#include "platform/posix/path_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/posix/place_posix.h"
#include "platform/posix/root.h"
#include "platform/text.h"

namespace plat::posix {
namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The root as the kernel reports it in getcwd (symbolic links resolved).
const std::string& RealRoot() {
  // Resolved once per process, on first use; the configured spelling stands in when realpath
  // fails.
  static const std::string real = [] {
    char buf[PATH_MAX];
    const std::string& root = MachineRoot();
    return ::realpath(root.c_str(), buf) != nullptr ? std::string(buf) : root;
  }();
  return real;
}

const std::string& DrivesDir() {
  static const std::string dir = [] {
    std::string d = MachineRoot() + "/drives";
    // The parent level comes first, since MakeDriveFolder makes a single level and needs the
    // folder above it to exist.
    for (const std::string& level : {d, d + "/c"}) MakeDriveFolder(level);  // C: is always there
    return d;
  }();
  return dir;
}

// An empty component passes, so callers that need a name test for that themselves. Separators are
// not looked for, because callers split on them first. NUL falls under the control characters, so
// no accepted name is cut short by c_str().
bool ValidComponent(std::u16string_view c) {
  for (char16_t ch : c) {
    if (ch < 0x20 || ch == u':' || ch == u'*' || ch == u'?' || ch == u'"' || ch == u'<' ||
        ch == u'>' || ch == u'|')
      return false;
  }
  return true;
}

// Appends the components of rest to base, resolving "." and ".." by name without climbing
// above base.
bool AppendComponents(std::string& out, const std::string& base, std::u16string_view rest,
                      DWORD& error) {
  // These are views into rest, whose text must outlive the loop that builds out.
  std::vector<std::u16string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    if (j > i) {
      std::u16string_view c = rest.substr(i, j - i);
      if (c == u".") {
      } else if (c == u"..") {
        // At the base there is nothing to pop and ".." is dropped: "a\..\..\b" ends as base +
        // "/b".
        if (!parts.empty()) parts.pop_back();
      } else if (!ValidComponent(c)) {
        error = ERROR_INVALID_NAME;
        return false;
      } else {
        parts.push_back(c);
      }
    }
    i = j;
  }
  // out is first written here, after the last check, so a rejected name leaves it untouched.
  out = base;
  for (auto c : parts) {
    out += '/';
    out += Utf16ToUtf8(c);
  }
  // Only an empty base (Z:) without components gets here, and it means the POSIX root.
  if (out.empty()) out.push_back('/');
  // The separator is kept only after a remaining component: "C:\a\" ends in "/c/a/", but "C:\" in
  // "/c".
  if (!rest.empty() && IsSep(rest.back()) && !parts.empty()) out += '/';
  return true;
}

// Drive or share base of the current directory, for paths rooted with a single separator.
std::string CurrentBase() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  const std::u16string w = UnmapPath(buf);
  std::string base;
  DWORD error = 0;
  // "C:\work" is cut to "C:\" before mapping. Both calls here pass a drive or share form, so
  // MapPath does not come back to CurrentBase.
  if (w.size() >= 2 && w[1] == u':') {
    MapPath(w.substr(0, 3), base, error);
  } else if (w.size() >= 2 && w[0] == u'\\' && w[1] == u'\\') {
    size_t s = w.find(u'\\', 2);
    // For "\\srv\pub\dir", s is 5 and e is 9, which leaves "\\srv\pub". With nothing after the
    // share, e is npos and the whole text is taken.
    size_t e = s == std::u16string::npos ? s : w.find(u'\\', s + 1);
    MapPath(w.substr(0, e), base, error);
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The POSIX root becomes an empty base because AppendComponents puts a '/' before each
  // component; "/" would give "//x".
  return base == "/" ? "" : base;
}

}  // namespace

void MakeDriveFolder(const std::string& path) {
  struct stat st;
  // lstat also counts a dangling link as present. An error other than ENOENT says nothing about
  // absence, so nothing is made then.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  // Made whole under a private name, searchable by every account whatever the umask (the mode
  // is set through the directory made, never by name), then put in place unless a faster
  // process's is there by then.
  std::string temp = path + ".XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) return;
  bool made = !MakingPoint("DriveFolderMade");
  UniqueFd opened(::open(temp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The chmod goes through /proc because fchmod refuses an O_PATH descriptor.
  made = made && opened.Valid() && ::chmod(DescriptorPath(opened.Get()).c_str(), 0755) == 0;
  if (!made || PlaceWithoutReplacing(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str()) != 0) {
    ::rmdir(temp.c_str());
  }
}

bool MapPath(std::u16string_view path, std::string& out, DWORD& error) {
  std::u16string p(path);
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == u'?' || p[2] == u'.') &&
      IsSep(p[3])) {
    // "\\?\C:\a" becomes "C:\a", and "\\?\UNC\srv\pub" becomes "\\srv\pub". The result then goes
    // through the same tests as a plain name.
    std::u16string rest = p.substr(4);
    if (rest.size() >= 4 && (rest[0] == u'U' || rest[0] == u'u') &&
        (rest[1] == u'N' || rest[1] == u'n') && (rest[2] == u'C' || rest[2] == u'c') &&
        IsSep(rest[3])) {
      p = u"\\\\" + rest.substr(4);
    } else {
      p = rest;
    }
  }
  // Tested after the prefix is removed, so a bare "\\?\" fails here too and p[0] exists below.
  if (p.empty()) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    size_t i = 2;
    size_t s = i;
    while (s < p.size() && !IsSep(p[s])) ++s;
    // Without a separator after the server, t stays at the end, the share comes out empty and the
    // name is refused.
    size_t t = s < p.size() ? s + 1 : s;
    size_t e = t;
    while (e < p.size() && !IsSep(p[e])) ++e;
    std::u16string_view server = std::u16string_view(p).substr(i, s - i);
    std::u16string_view share = std::u16string_view(p).substr(t, e - t);
    // "." and ".." must be refused here: server and share are joined to the base as they stand,
    // and AppendComponents resolves only what follows them.
    if (server.empty() || share.empty() || server == u"." || server == u".." || share == u"." ||
        share == u".." || !ValidComponent(server) || !ValidComponent(share)) {
      error = ERROR_BAD_NETPATH;
      return false;
    }
    std::string base =
        MachineRoot() + "/unc/" + Utf16ToUtf8(server) + "/" + Utf16ToUtf8(share);
    if (!IsDirectory(base)) {
      error = ERROR_BAD_NETPATH;
      return false;
    }
    return AppendComponents(out, base, std::u16string_view(p).substr(e), error);
  }
  if (p.size() >= 2 && p[1] == u':') {
    const char16_t letter = FoldAscii(p[0]);
    if (letter < u'a' || letter > u'z') {
      error = ERROR_INVALID_NAME;
      return false;
    }
    std::string base;
    // For z the base stays empty, so "Z:\tmp" maps to "/tmp".
    if (letter != u'z') {
      base = DrivesDir() + "/" + static_cast<char>(letter);
      if (!IsDirectory(base)) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
      }
    }
    // No current directory is kept per drive: "C:x" maps like "C:\x".
    return AppendComponents(out, base, std::u16string_view(p).substr(2), error);
  }
  if (IsSep(p[0])) return AppendComponents(out, CurrentBase(), p, error);
  // Relative: the process's current directory resolves it, ".." included.
  for (size_t i = 0; i < p.size();) {
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    std::u16string_view c = std::u16string_view(p).substr(i, j - i);
    // Empty components from doubled or trailing separators pass, and stay in the result as
    // slashes.
    if (!ValidComponent(c)) {
      error = ERROR_INVALID_NAME;
      return false;
    }
    i = j + 1;
  }
  std::u16string slashes = p;
  for (char16_t& c : slashes) {
    if (c == u'\\') c = u'/';
  }
  out = Utf16ToUtf8(slashes);
  return true;
}

std::u16string UnmapPath(const std::string& posixPath) {
  auto under = [&](const std::string& base, std::string& rest) {
    if (posixPath.compare(0, base.size(), base) != 0) return false;
    // The match must end at a component boundary, so "/drivesX" is not taken for "/drives".
    if (posixPath.size() > base.size() && posixPath[base.size()] != '/') return false;
    rest = posixPath.substr(base.size());
    return true;
  };
  auto backslashes = [](std::string s) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    return Utf8ToUtf16(s);
  };
  std::string rest;
  for (const std::string* root : {&RealRoot(), &MachineRoot()}) {
    // The letters stop at y because z stands for the whole POSIX tree. "/c" and "/c/x" match,
    // while "/cd" does not and ends up on Z:.
    if (under(*root + "/drives", rest) && rest.size() >= 2 && rest[1] >= 'a' && rest[1] <= 'y' &&
        (rest.size() == 2 || rest[2] == '/')) {
      std::u16string w(1, static_cast<char16_t>(rest[1] - 'a' + 'A'));
      w += u':';
      w += rest.size() == 2 ? u"\\" : backslashes(rest.substr(2));
      return w;
    }
    if (under(*root + "/unc", rest) && rest.size() > 1) {
      std::u16string w(1, u'\\');
      // rest still has its leading slash, so "/srv/pub" plus the backslash above gives
      // "\\srv\pub".
      w += backslashes(rest);
      return w;
    }
  }
  return u"Z:" + backslashes(posixPath);
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and "/" gives itself.
std::string ParentOf(const std::string& posixPath) {
  std::string p = posixPath;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Appends the components of path to out, "." and ".." resolved by name; ".." never takes
// out below floor components.
void AppendNormalised(std::vector<std::string>& out, const std::string& path, size_t floor) {
  for (std::string& c : Components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (out.size() > floor) out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
}

std::vector<std::string> Normalised(const std::string& absolute) {
  std::vector<std::string> out;
  AppendNormalised(out, absolute, 0);
  return out;
}

// The number of leading components of parts that form a drive or share folder of the machine
// root (<root>/drives/x, <root>/unc/server/share), or 0.
size_t GuardedBaseLength(const std::vector<std::string>& parts) {
  for (const std::string* root : {&MachineRoot(), &RealRoot()}) {
    const std::vector<std::string> r = Normalised(*root);
    // The size test guarantees a kind and one more component after the root, and keeps std::equal
    // within parts. With root /srv/m, {srv, m, drives, c, x} gives 4.
    if (parts.size() <= r.size() + 1 || !std::equal(r.begin(), r.end(), parts.begin())) continue;
    const std::string& kind = parts[r.size()];
    if (kind == "drives") return r.size() + 2;
    if (kind == "unc" && parts.size() > r.size() + 2) return r.size() + 3;
  }
  return 0;
}

std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

}  // namespace

bool OpenParent(const std::string& posixPath, ParentDirectory& parent) {
  std::vector<std::string> parts;
  if (!posixPath.empty() && posixPath[0] == '/') {
    parts = Normalised(posixPath);
  } else {
    // Relative to the current directory; as on Windows, ".." never climbs above its drive.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    parts = Normalised(cwd);
    // From drives/c/a, "../../x" ends at drives/c/x, because the floor is the length of the
    // drive's path. On Z: the floor is 0.
    AppendNormalised(parts, posixPath, GuardedBaseLength(parts));
  }
  if (parts.empty()) {  // the root directory itself
    parent.fd.Reset(RetryAfterSignal(-1, ::open, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    parent.leaf.assign(1, '.');
    parent.guarded = false;
    return parent.fd.Valid();
  }
  const size_t base = GuardedBaseLength(parts);
  parent.leaf = parts.back();
  // The drive or share folder itself is not guarded, only what lies below it.
  parent.guarded = base != 0 && parts.size() > base;
  if (!parent.guarded) {
    // Up to the drive or share folder itself, or anywhere on Z:: links are followed.
    const std::string dir = Joined(parts, parts.size() - 1);
    parent.fd.Reset(RetryAfterSignal(-1, ::open, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return parent.fd.Valid();
  }
  const std::string baseDir = Joined(parts, base);
  // Opened by name with links followed, so a drive or share folder may itself be a link; the
  // strict walk starts below it.
  UniqueFd at(RetryAfterSignal(-1, ::open, baseDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.Valid()) return false;
  // Stops before the last component: the object itself is left to the caller, who gets its name in
  // leaf.
  for (size_t i = base; i + 1 < parts.size(); ++i) {
    // O_PATH with O_NOFOLLOW would open a link itself: each step is checked to be a directory.
    UniqueFd next(RetryAfterSignal(-1, ::openat, at.Get(), parts[i].c_str(),
                                   O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return false;
    struct stat st;
    // Asks about the descriptor just opened, not the name, so the object checked is the one the
    // next step goes through.
    if (::fstat(next.Get(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // The open succeeded, so errno has to be set by hand for the caller.
      errno = ELOOP;
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    at = std::move(next);
  }
  parent.fd = std::move(at);
  return true;
}

// The path is good only in this process and while fd stays open.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace plat::posix
