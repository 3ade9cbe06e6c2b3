// POSIX back end of the class loader: the registry names the library, the module calls load
// it, and a process-wide table keeps each library loaded until its DllCanUnloadNow lets it go.
#include "platform/class_loader.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/root.h"
#include "platform/registry.h"
#include "platform/text.h"

extern "C" const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000,
                                          {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace plat {
namespace {

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadNowFn)();

struct Library {
  HMODULE module = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
};

// Guards the table; held across the calls into a library, so that no library is unloaded
// while one of its entry points runs from here. The entry points never call back into the
// loader.
std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::u16string, Library>& Table() {
  static std::map<std::u16string, Library> table;
  return table;
}

std::u16string GuidText(REFCLSID g) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string s = u"{";
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s += kHex[(v >> (4 * i)) & 15];
  };
  put(g.Data1, 8);
  s += u'-';
  put(g.Data2, 4);
  s += u'-';
  put(g.Data3, 4);
  s += u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) s += u'-';
    put(g.Data4[i], 2);
  }
  return s + u"}";
}

// The registered library of the class (HKCR: per user first) in *path; REGDB_E_CLASSNOTREG
// when there is none, REGDB_E_READREGDB when the registry cannot be read.
HRESULT ServerPath(REFCLSID clsid, std::u16string* path) {
  const std::u16string key = u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32";
  auto failed = [](LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED ? REGDB_E_CLASSNOTREG
                                                                         : REGDB_E_READREGDB;
  };
  ScopedKey k;
  if (LSTATUS r = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, k.Receive())) {
    return failed(r);
  }
  DWORD type = 0, size = 0;
  if (LSTATUS r = RegQueryValueExW(k.Get(), nullptr, nullptr, &type, nullptr, &size)) {
    return failed(r);
  }
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(char16_t)) {
    return REGDB_E_CLASSNOTREG;
  }
  path->assign(size / sizeof(char16_t), u'\0');
  if (LSTATUS r = RegQueryValueExW(k.Get(), nullptr, nullptr, &type,
                                   reinterpret_cast<BYTE*>(path->data()), &size)) {
    return failed(r);
  }
  path->resize(size / sizeof(char16_t));
  while (!path->empty() && path->back() == 0) path->pop_back();
  return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

// Whether the account `owner` may have written a library that this process runs: root, this
// account, or the owner of the machine root (who owns the machine's registry too).
bool TrustedOwner(uid_t owner) {
  if (owner == 0 || owner == ::geteuid()) return true;
  struct stat st;
  return ::stat(posix::MachineRoot().c_str(), &st) == 0 && owner == st.st_uid;
}

// Whether the group `group` is the private group of the account `owner` alone: its primary
// group, of its own name, with no other account in it (listed, or by its primary group). A
// file or folder that such a group may write is written by its owner only, as is the common
// case where each account has a group of its own and a umask (002) that lets the group write.
bool PrivateGroup(gid_t group, uid_t owner) {
  std::vector<char> buffer(16384);
  struct passwd account;
  struct passwd* found = nullptr;
  if (::getpwuid_r(owner, &account, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_gid != group) {
    return false;
  }
  const std::string name = found->pw_name;
  std::vector<char> groupBuffer(65536);
  struct group entry;
  struct group* members = nullptr;
  if (::getgrgid_r(group, &entry, groupBuffer.data(), groupBuffer.size(), &members) != 0 ||
      members == nullptr || name != members->gr_name) {
    return false;
  }
  for (char** m = members->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (name != *m) return false;
  }
  bool alone = true;
  ::setpwent();
  for (;;) {
    struct passwd other;
    struct passwd* next = nullptr;
    const int e = ::getpwent_r(&other, buffer.data(), buffer.size(), &next);
    if (e != 0 || next == nullptr) {
      if (e != ENOENT) alone = false;  // not every account was seen
      break;
    }
    if (next->pw_gid == group && next->pw_uid != owner) alone = false;
  }
  ::endpwent();
  return alone;
}

// Whether accounts other than the owner of `st` may write it: others, or a group that is not
// the owner's private group.
bool OthersMayWrite(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !PrivateGroup(st.st_gid, st.st_uid);
}

// The library at `path`, checked before anything of it is loaded; *real is the file itself
// (links resolved), which is the one to load. S_OK, CO_E_DLLNOTFOUND for a missing file or
// one that is no regular file, else TRUST_E_SUBJECT_NOT_TRUSTED. Every folder from "/" down is
// opened through the one before without following a link and checked, so no other account
// can swap a folder or the file between the check and the load: none may write any of them.
HRESULT CheckLibrary(const std::u16string& path, std::string* real) {
  const std::string named = Utf16ToUtf8(path);
  if (named.empty() || named[0] != '/') return TRUST_E_SUBJECT_NOT_TRUSTED;  // a search
  char resolved[PATH_MAX];
  if (::realpath(named.c_str(), resolved) == nullptr) {
    return errno == ENOENT || errno == ENOTDIR ? CO_E_DLLNOTFOUND : TRUST_E_SUBJECT_NOT_TRUSTED;
  }
  *real = resolved;
  posix::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t begin = 1;
  for (;;) {
    struct stat st;
    if (!at.Valid() || ::fstat(at.Get(), &st) != 0) return TRUST_E_SUBJECT_NOT_TRUSTED;
    const size_t end = real->find('/', begin);
    const bool ownFolder = end == std::string::npos;
    const bool othersWrite = OthersMayWrite(st);
    if (!S_ISDIR(st.st_mode) || !TrustedOwner(st.st_uid) ||
        (othersWrite && (ownFolder || (st.st_mode & S_ISVTX) == 0))) {
      return TRUST_E_SUBJECT_NOT_TRUSTED;
    }
    const std::string name = real->substr(begin, ownFolder ? std::string::npos : end - begin);
    posix::UniqueFd next(::openat(at.Get(), name.c_str(),
                                  O_PATH | O_NOFOLLOW | O_CLOEXEC | (ownFolder ? 0 : O_DIRECTORY)));
    if (!next.Valid()) return TRUST_E_SUBJECT_NOT_TRUSTED;  // changed since it was resolved
    if (ownFolder) {
      if (::fstat(next.Get(), &st) != 0) return TRUST_E_SUBJECT_NOT_TRUSTED;
      if (!S_ISREG(st.st_mode)) return CO_E_DLLNOTFOUND;
      return TrustedOwner(st.st_uid) && !OthersMayWrite(st)
                 ? S_OK
                 : TRUST_E_SUBJECT_NOT_TRUSTED;
    }
    at = std::move(next);
    begin = end + 1;
  }
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::u16string path;
  if (const HRESULT hr = ServerPath(clsid, &path); FAILED(hr)) return hr;
  std::lock_guard<std::mutex> hold(TableLock());
  auto it = Table().find(path);
  if (it == Table().end()) {
    std::string real;
    if (const HRESULT hr = CheckLibrary(path, &real); FAILED(hr)) return hr;
    Library lib;
    lib.module = LoadLibraryExW(Utf8ToUtf16(real).c_str(), nullptr, 0);
    if (lib.module == nullptr) return CO_E_DLLNOTFOUND;
    lib.getClassObject = GetProcAddressAs<GetClassObjectFn>(lib.module, "DllGetClassObject");
    lib.canUnloadNow = GetProcAddressAs<CanUnloadNowFn>(lib.module, "DllCanUnloadNow");
    if (lib.getClassObject == nullptr) {
      FreeLibrary(lib.module);
      return CO_E_ERRORINDLL;
    }
    it = Table().emplace(path, lib).first;
  }
  const HRESULT hr = it->second.getClassObject(clsid, iid, object);
  if (SUCCEEDED(hr) && *object == nullptr) return CO_E_ERRORINDLL;  // success without an object
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  factory->Release();
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> hold(TableLock());
  for (auto it = Table().begin(); it != Table().end();) {
    const Library& lib = it->second;
    if (lib.canUnloadNow != nullptr && lib.canUnloadNow() == S_OK) {
      FreeLibrary(lib.module);
      it = Table().erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace plat
