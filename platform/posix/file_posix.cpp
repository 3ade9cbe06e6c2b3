// The file calls of platform/file.h on POSIX (how they keep the contract: docs/platform-posix.md).
// The file is organised in these sections, in this order:
//   1. File handles: FileObject, the process's set of live ones and the closer that
//      plat::CloseHandle calls for them.
//   2. Names: a Windows path resolved to its folder's descriptor and a leaf (Resolve), and the
//      object reached through that folder without following links (StatName, OpenName).
//   3. Checks before use: a regular file only (SettleFile), a file with one name only before
//      it is written (SoleName).
//   4. Sharing: the uses of an access mask, the check and record of a new handle (TakeShare),
//      and deletes and renames run as Windows runs a delete (AsDelete).
//   5. Bytes: whole reads and writes, and the copy of a file's contents in the kernel.
//   6. CreateFileW and its steps (the folder name refused, the open by creation disposition,
//      the new handle).
//   7. Reading, writing, size, position and flush through a handle.
//   8. CopyFileW.
//   9. MoveFileW and MoveFileExW (a move without replacing, a replacing one).
//  10. Attributes, identity and delete (GetFileAttributesExW, GetFileInformationByHandle,
//      DeleteFileW, GetFileAttributesW).
//  11. Directories: CreateDirectoryW (made under a private name when it inherits entries) and
//      the current directory.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/handles_posix.h"
#include "platform/posix/path_posix.h"
#include "platform/posix/place_posix.h"
#include "platform/posix/root.h"
#include "platform/posix/security_posix.h"
#include "platform/posix/share_posix.h"
#include "platform/text.h"

namespace plat {
namespace {

using posix::FailFromErrno;
using posix::RetryAfterSignal;
using posix::UniqueFd;

// A new file's and a new directory's permission bits before the umask (inherited entries,
// where the parent hands some down, set them afterwards).
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewDirectoryMode = 0777;
// How often a call tries again when the name it works on comes and goes meanwhile.
constexpr int kNameRaceAttempts = 8;

struct FileObject {
  UniqueFd fd;  // holds the sharing locks of the handle
  bool canRead;
  bool canWrite;
};

std::mutex filesMutex;
std::unordered_set<FileObject*> liveFiles;

bool CloseFileObject(HANDLE handle) {
  auto* file = static_cast<FileObject*>(handle);
  {
    std::lock_guard<std::mutex> guard(filesMutex);
    if (liveFiles.erase(file) == 0) return false;
  }
  delete file;  // closes the descriptor, which releases the sharing locks
  return true;
}

void RegisterCloserOnce() {
  static const bool registered = [] {
    posix::RegisterHandleCloser(&CloseFileObject);
    return true;
  }();
  (void)registered;
}

// The live file behind a handle, or null with ERROR_INVALID_HANDLE.
FileObject* Lookup(HANDLE handle) {
  auto* file = static_cast<FileObject*>(handle);
  std::lock_guard<std::mutex> guard(filesMutex);
  if (liveFiles.count(file) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return file;
}

bool Map(const char16_t* path, std::string& out) {
  if (path == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  DWORD error = 0;
  if (!posix::MapPath(path, out, error)) {
    SetLastError(error);
    return false;
  }
  return true;
}

// A file name resolved to its folder, opened (see posix::OpenParent), and its name there.
struct Name {
  std::string path;
  posix::ParentDirectory parent;
  bool trailingSeparator = false;  // names a folder: a file of that name is not meant
};

// False with the last error: the name's folder is missing or cannot be reached.
bool Resolve(const char16_t* windowsPath, Name& name) {
  if (!Map(windowsPath, name.path)) return false;
  name.trailingSeparator = name.path.size() > 1 && name.path.back() == '/';
  if (posix::OpenParent(name.path, name.parent)) return true;
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) {
    SetLastError(ERROR_PATH_NOT_FOUND);
  } else {
    FailFromErrno(e);
  }
  return false;
}

int StatName(const Name& name, struct stat& st) {
  return ::fstatat(name.parent.fd.Get(), name.parent.leaf.c_str(), &st,
                   name.parent.guarded ? AT_SYMLINK_NOFOLLOW : 0);
}

// Opens the named object non-blocking, so that a FIFO or a device in place of a file cannot
// hold the call; below a drive or share folder a link is not followed (ELOOP).
UniqueFd OpenName(const Name& name, int flags, mode_t mode = 0) {
  flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (name.parent.guarded ? O_NOFOLLOW : 0);
  return UniqueFd(RetryAfterSignal(-1, ::openat, name.parent.fd.Get(), name.parent.leaf.c_str(),
                                   flags, mode));
}

// Checks that the object open at fd is a regular file before anything else is done with it,
// then makes its descriptor blocking. A directory, FIFO or device gives ERROR_ACCESS_DENIED.
bool SettleFile(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return FailFromErrno(errno);
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return FailFromErrno(errno);
  return true;
}

// Whether a file about to be overwritten or written has no other name. A file with two may be another
// account's linked in here (the kernel lets any account link a file it cannot write where
// fs.protected_hardlinks is 0): truncating it would destroy that file. ERROR_ACCESS_DENIED.
bool SoleName(const struct stat& st) {
  if (st.st_nlink <= 1) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// The specific rights of a file's access mask (beside the generic ones) that the calls look at.
constexpr DWORD kReadData = 0x1u, kWriteData = 0x2u, kAppendData = 0x4u, kExecute = 0x20u,
                kDelete = 0x00010000u, kMaximumAllowed = 0x02000000u;

// The uses (posix::kUse*) that Windows' share check counts for an access mask.
unsigned UsesOf(DWORD access) {
  unsigned uses = 0;
  if (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | kMaximumAllowed | kReadData |
                kExecute))
    uses |= posix::kUseRead;
  if (access & (GENERIC_WRITE | GENERIC_ALL | kMaximumAllowed | kWriteData | kAppendData))
    uses |= posix::kUseWrite;
  if (access & (GENERIC_ALL | kMaximumAllowed | kDelete)) uses |= posix::kUseDelete;
  return uses;
}

// Checks a new handle's uses against every live handle of every process and records them on
// fd (see platform/posix/share_posix.h). An open that uses nothing conflicts with nothing and
// leaves no record. False with the last error (ERROR_SHARING_VIOLATION on a conflict).
bool TakeShare(int fd, bool readable, unsigned uses, DWORD shareMode) {
  if (uses == 0) return true;
  const unsigned share = shareMode & posix::kUseAll;
  posix::ShareGate gate(fd);
  if (!gate.Held()) return FailFromErrno(errno);
  if (posix::ShareConflicts(fd, uses, share)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  if (!posix::RecordShare(fd, readable, uses, share)) return FailFromErrno(errno);
  return true;
}

// Opens a regular file only to look at its sharing (for reading, else for writing; -1 when
// neither is allowed, and then nothing can be checked).
UniqueFd OpenProbe(const Name& name) {
  UniqueFd fd = OpenName(name, O_RDONLY);
  if (!fd.Valid() && errno == EACCES) fd = OpenName(name, O_WRONLY);
  return fd;
}

bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs change (an unlink or rename of the named regular file) as Windows runs a delete: it
// fails with ERROR_SHARING_VIOLATION while a live handle does not share deleting; the check
// and the change happen under the file's gate, so no refusing open comes in between. change
// returns 0 or an errno value.
template <typename Change>
BOOL AsDelete(const Name& name, const Change& change) {
  for (int attempt = 0; attempt < kNameRaceAttempts; ++attempt) {
    struct stat st, probed;
    if (StatName(name, st) != 0) return FailFromErrno(errno);
    UniqueFd probe;
    if (S_ISREG(st.st_mode)) {
      probe = OpenProbe(name);
      if (!probe.Valid() && errno == ENOENT) continue;  // removed meanwhile
      if (!probe.Valid() && errno != EACCES) return FailFromErrno(errno);
    }
    if (!probe.Valid()) {  // not a regular file, or one that cannot be probed
      const int e = change();
      return e == 0 ? TRUE : FailFromErrno(e);
    }
    if (::fstat(probe.Get(), &probed) != 0 || !SameObject(st, probed)) continue;  // replaced
    posix::ShareGate gate(probe.Get());
    if (!gate.Held()) return FailFromErrno(errno);
    if (posix::ShareConflicts(probe.Get(), posix::kUseDelete, posix::kUseAll)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    if (StatName(name, st) != 0 || !SameObject(st, probed)) continue;  // replaced meanwhile
    const int e = change();
    return e == 0 ? TRUE : FailFromErrno(e);
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return FALSE;
}

bool ReadAll(int fd, char* buffer, size_t size, size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = RetryAfterSignal(ssize_t{-1}, ::read, fd, buffer + done, size - done);
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* buffer, size_t size, size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = RetryAfterSignal(ssize_t{-1}, ::write, fd, buffer + done, size - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Copies the rest of in to out, from both descriptors' offsets on: in the kernel where it can
// copy between the two files (copy_file_range, which clones the blocks where the file system
// shares them), through a buffer where it cannot (another file system, a kernel without the
// call, a file it refuses) and after the kernel's copy stops, so that a file whose size says
// less than it holds is still read to its end. False with errno on failure.
bool CopyContents(int in, int out) {
  for (;;) {
    const ssize_t n = RetryAfterSignal(ssize_t{-1}, ::copy_file_range, in, nullptr, out, nullptr,
                                       size_t{1} << 30, 0u);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
    break;
  }
  char buffer[65536];
  for (;;) {
    size_t got = 0, put = 0;
    if (!ReadAll(in, buffer, sizeof buffer, got)) return false;
    if (got == 0) return true;
    if (!WriteAll(out, buffer, got, put)) return false;
  }
}

// A name ending in a separator names a folder, which CreateFileW does not open: sets the last
// error Windows gives for it.
void RefuseFolderName(const Name& name, bool creates) {
  struct stat st;
  if (StatName(name, st) == 0) {
    SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME);
  } else if (errno == ENOENT) {
    SetLastError(creates ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND);
  } else {
    FailFromErrno(errno);
  }
}

// Opens or creates the file as the creation disposition says; `existed` tells which. An
// invalid descriptor with the last error set when neither could be done.
UniqueFd OpenByDisposition(const Name& name, DWORD creationDisposition, int mode, bool creates,
                           bool& existed) {
  existed = true;
  UniqueFd fd;
  if (creationDisposition == CREATE_NEW) {
    fd = OpenName(name, mode | O_CREAT | O_EXCL, kNewFileMode);
    if (!fd.Valid()) {
      if (errno == EEXIST) {
        SetLastError(ERROR_FILE_EXISTS);
      } else {
        FailFromErrno(errno);
      }
      return fd;
    }
    existed = false;
    return fd;
  }
  if (creates) {
    for (int attempt = 0; !fd.Valid() && attempt < kNameRaceAttempts; ++attempt) {
      fd = OpenName(name, mode | O_CREAT | O_EXCL, kNewFileMode);
      if (fd.Valid()) {
        existed = false;
      } else if (errno == EEXIST) {
        fd = OpenName(name, mode);
        if (!fd.Valid() && errno != ENOENT) break;  // ENOENT: removed meanwhile, try again
      } else {
        break;
      }
    }
  } else {
    fd = OpenName(name, mode);
  }
  if (!fd.Valid()) FailFromErrno(errno);
  return fd;
}

// Makes the open descriptor a file handle of this process.
HANDLE AddFileObject(UniqueFd fd, bool canRead, bool canWrite) {
  auto* file = new FileObject{std::move(fd), canRead, canWrite};
  std::lock_guard<std::mutex> guard(filesMutex);
  liveFiles.insert(file);
  return file;
}

}  // namespace

HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  (void)flagsAndAttributes;
  if (fault::Fire("CreateFileW")) return INVALID_HANDLE_VALUE;
  RegisterCloserOnce();
  if (securityAttributes != nullptr || templateFile != nullptr ||
      creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool canRead = (desiredAccess & (GENERIC_READ | GENERIC_ALL | kReadData)) != 0;
  const bool canWrite =
      (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | kWriteData | kAppendData)) != 0;
  if (creationDisposition == TRUNCATE_EXISTING && !canWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Name name;
  if (!Resolve(fileName, name)) return INVALID_HANDLE_VALUE;
  const bool creates = creationDisposition != OPEN_EXISTING &&
                       creationDisposition != TRUNCATE_EXISTING;
  if (name.trailingSeparator) {
    RefuseFolderName(name, creates);
    return INVALID_HANDLE_VALUE;
  }
  // CREATE_ALWAYS overwrites whatever access was asked for: its descriptor can always write.
  const int mode = canWrite || creationDisposition == CREATE_ALWAYS
                       ? (canRead ? O_RDWR : O_WRONLY)
                       : O_RDONLY;
  bool existed = true;
  UniqueFd fd = OpenByDisposition(name, creationDisposition, mode, creates, existed);
  if (!fd.Valid()) return INVALID_HANDLE_VALUE;
  struct stat st;
  if (!SettleFile(fd.Get(), st)) return INVALID_HANDLE_VALUE;
  const bool truncates = existed && (creationDisposition == CREATE_ALWAYS ||
                                     creationDisposition == TRUNCATE_EXISTING);
  // Nothing is written into a file with a second name: it may be another account's.
  if ((truncates || mode != O_RDONLY) && !SoleName(st)) return INVALID_HANDLE_VALUE;
  // Overwriting counts as writing in the share check, whatever access was asked for.
  const unsigned uses = UsesOf(desiredAccess) | (truncates ? posix::kUseWrite : 0u);
  if (!TakeShare(fd.Get(), mode != O_WRONLY, uses, shareMode)) return INVALID_HANDLE_VALUE;
  if (truncates && ::ftruncate(fd.Get(), 0) != 0) {
    FailFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  if (!existed) {
    posix::ApplyInheritedAccess(name.parent.fd.Get(), fd.Get(), /*isDirectory=*/false);
  }
  HANDLE file = AddFileObject(std::move(fd), canRead, canWrite);
  const bool reportsExisting =
      creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
  SetLastError(existed && reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return file;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
  if (fault::Fire("ReadFile")) return FALSE;
  if (bytesRead != nullptr) *bytesRead = 0;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return FALSE;
  if (overlapped != nullptr || bytesRead == nullptr || (buffer == nullptr && bytesToRead != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!file->canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  size_t done = 0;
  const bool ok = ReadAll(file->fd.Get(), static_cast<char*>(buffer), bytesToRead, done);
  *bytesRead = static_cast<DWORD>(done);
  return ok ? TRUE : FailFromErrno(errno);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped) {
  if (fault::Fire("WriteFile")) return FALSE;
  if (bytesWritten != nullptr) *bytesWritten = 0;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return FALSE;
  if (overlapped != nullptr || bytesWritten == nullptr ||
      (buffer == nullptr && bytesToWrite != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!file->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  size_t done = 0;
  const bool ok = WriteAll(file->fd.Get(), static_cast<const char*>(buffer), bytesToWrite, done);
  *bytesWritten = static_cast<DWORD>(done);
  return ok ? TRUE : FailFromErrno(errno);
}

DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) {
  if (fault::Fire("GetFileSize")) return INVALID_FILE_SIZE;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(file->fd.Get(), &st) != 0) {
    FailFromErrno(errno);
    return INVALID_FILE_SIZE;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  if (fault::Fire("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return INVALID_SET_FILE_POINTER;
  int64_t move = distance;
  if (distanceHigh != nullptr) {
    move = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                static_cast<uint32_t>(distance));
  }
  int64_t base = 0;
  if (moveMethod == FILE_CURRENT) {
    base = ::lseek(file->fd.Get(), 0, SEEK_CUR);
  } else if (moveMethod == FILE_END) {
    struct stat st;
    base = ::fstat(file->fd.Get(), &st) == 0 ? st.st_size : -1;
  } else if (moveMethod != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (base < 0) {
    FailFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  const int64_t target = base + move;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (::lseek(file->fd.Get(), target, SEEK_SET) < 0) {
    FailFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  if (static_cast<DWORD>(target) == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(target);
}

BOOL FlushFileBuffers(HANDLE handle) {
  if (fault::Fire("FlushFileBuffers")) return FALSE;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return FALSE;
  if (!file->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return RetryAfterSignal(-1, ::fsync, file->fd.Get()) == 0 ? TRUE : FailFromErrno(errno);
}

BOOL CopyFileW(const char16_t* existingFileName, const char16_t* newFileName, BOOL failIfExists) {
  if (fault::Fire("CopyFileW")) return FALSE;
  Name from, to;
  if (!Resolve(existingFileName, from)) return FALSE;
  struct stat st;
  if (from.trailingSeparator) {
    if (StatName(from, st) != 0) return FailFromErrno(errno);
    SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME);
    return FALSE;
  }
  // The source is read sharing reading and writing, the target written sharing the same, as
  // Windows' copy opens them: a target that its holders let others write is overwritten in
  // place, and they read the new contents.
  const UniqueFd in = OpenName(from, O_RDONLY);
  if (!in.Valid()) return FailFromErrno(errno);
  if (!SettleFile(in.Get(), st)) return FALSE;
  const unsigned copyShare = posix::kUseRead | posix::kUseWrite;
  if (!TakeShare(in.Get(), /*readable=*/true, posix::kUseRead, copyShare)) return FALSE;
  if (!Resolve(newFileName, to)) return FALSE;
  if (to.trailingSeparator) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  bool created = true;
  UniqueFd out = OpenName(to, O_WRONLY | O_CREAT | O_EXCL, kNewFileMode);
  if (!out.Valid() && errno == EEXIST) {
    if (failIfExists) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    created = false;
    out = OpenName(to, O_WRONLY);
  }
  if (!out.Valid()) return FailFromErrno(errno);
  struct stat target;
  if (!SettleFile(out.Get(), target)) return FALSE;
  if (SameObject(st, target)) {  // a file copied onto itself
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (!created && !SoleName(target)) return FALSE;
  if (!TakeShare(out.Get(), /*readable=*/false, posix::kUseWrite, copyShare)) return FALSE;
  const bool ok = (created || ::ftruncate(out.Get(), 0) == 0) && CopyContents(in.Get(), out.Get());
  const int e = errno;
  if (!ok) {
    struct stat now;
    if (created && StatName(to, now) == 0 && SameObject(now, target)) {
      ::unlinkat(to.parent.fd.Get(), to.parent.leaf.c_str(), 0);
    }
    return FailFromErrno(e);
  }
  if (created) posix::ApplyInheritedAccess(to.parent.fd.Get(), out.Get(), /*isDirectory=*/false);
  return TRUE;
}

namespace {

// Renames from to to without replacing an existing target (ERROR_ALREADY_EXISTS); a name moved
// onto itself stays as it is. A regular file is renamed as Windows deletes (see AsDelete):
// not while a live handle refuses to share deleting. Links are renamed themselves.
BOOL Move(const Name& from, const Name& to) {
  struct stat st;
  if (StatName(from, st) != 0) return FailFromErrno(errno);
  if ((from.trailingSeparator || to.trailingSeparator) && !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  struct stat fromDir, toDir;
  if (::fstat(from.parent.fd.Get(), &fromDir) != 0 || ::fstat(to.parent.fd.Get(), &toDir) != 0) {
    return FailFromErrno(errno);
  }
  const bool sameName = SameObject(fromDir, toDir) && from.parent.leaf == to.parent.leaf;
  const int fromAt = from.parent.fd.Get(), toAt = to.parent.fd.Get();
  const char* fromLeaf = from.parent.leaf.c_str();
  const char* toLeaf = to.parent.leaf.c_str();
  auto rename = [&]() -> int {
    if (sameName) return 0;
    if (::renameat2(fromAt, fromLeaf, toAt, toLeaf, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // The file system cannot refuse a replacement itself: a hard link can, for files.
    struct stat now;
    if (S_ISDIR(st.st_mode)) {
      if (::fstatat(toAt, toLeaf, &now, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
      return ::renameat(fromAt, fromLeaf, toAt, toLeaf) == 0 ? 0 : errno;
    }
    if (::linkat(fromAt, fromLeaf, toAt, toLeaf, 0) != 0) return errno;
    ::unlinkat(fromAt, fromLeaf, 0);
    return 0;
  };
  if (S_ISREG(st.st_mode)) return AsDelete(from, rename);
  const int e = rename();
  return e == 0 ? TRUE : FailFromErrno(e);
}

// Renames from to to, replacing an existing file in one step; the replaced file goes as Windows
// deletes it (not while a live handle refuses to share deleting). The moved file's own holders
// are not looked at. A folder is neither moved nor replaced this way (ERROR_ACCESS_DENIED).
BOOL Replace(const Name& from, const Name& to) {
  struct stat st, target;
  if (StatName(from, st) != 0) return FailFromErrno(errno);
  const bool targetExists = StatName(to, target) == 0;
  if (S_ISDIR(st.st_mode) || (targetExists && S_ISDIR(target.st_mode))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (from.trailingSeparator || to.trailingSeparator) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  auto rename = [&]() -> int {
    return ::renameat(from.parent.fd.Get(), from.parent.leaf.c_str(), to.parent.fd.Get(),
                      to.parent.leaf.c_str()) == 0
               ? 0
               : errno;
  };
  if (targetExists && S_ISREG(target.st_mode)) return AsDelete(to, rename);
  const int e = rename();
  return e == 0 ? TRUE : FailFromErrno(e);
}

}  // namespace

BOOL MoveFileW(const char16_t* existingFileName, const char16_t* newFileName) {
  if (fault::Fire("MoveFileW")) return FALSE;
  Name from, to;
  if (!Resolve(existingFileName, from) || !Resolve(newFileName, to)) return FALSE;
  return Move(from, to);
}

BOOL MoveFileExW(const char16_t* existingFileName, const char16_t* newFileName, DWORD flags) {
  if (fault::Fire("MoveFileExW")) return FALSE;
  if ((flags & ~DWORD{MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING}) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Name from, to;
  if (!Resolve(existingFileName, from) || !Resolve(newFileName, to)) return FALSE;
  if (!((flags & MOVEFILE_REPLACE_EXISTING) != 0 ? Replace(from, to) : Move(from, to))) return FALSE;
  if ((flags & MOVEFILE_WRITE_THROUGH) == 0) return TRUE;
  // The folder that holds the new name, synced: the rename is on the disk.
  const UniqueFd folder(RetryAfterSignal(-1, ::openat, to.parent.fd.Get(), ".",
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return FailFromErrno(errno);
  return RetryAfterSignal(-1, ::fsync, folder.Get()) == 0 ? TRUE : FailFromErrno(errno);
}

namespace {
FILETIME ToFileTime(const struct timespec& t) {
  // 100 ns units since 1601-01-01, as Windows counts file times.
  const uint64_t units = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
                         static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}
}  // namespace

BOOL GetFileAttributesExW(const char16_t* fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                          void* fileInformation) {
  if (fault::Fire("GetFileAttributesExW")) return FALSE;
  if (infoLevel != GetFileExInfoStandard || fileInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path;
  if (!Map(fileName, path)) return FALSE;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailFromErrno(errno, path);
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
  const auto size = S_ISDIR(st.st_mode) ? uint64_t{0} : static_cast<uint64_t>(st.st_size);
  data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  data->ftCreationTime = ToFileTime(st.st_ctim);
  data->ftLastAccessTime = ToFileTime(st.st_atim);
  data->ftLastWriteTime = ToFileTime(st.st_mtim);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
  if (fault::Fire("GetFileInformationByHandle")) return FALSE;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return FALSE;
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (::fstat(file->fd.Get(), &st) != 0) return FailFromErrno(errno);
  const auto size = static_cast<uint64_t>(st.st_size);
  const auto index = static_cast<uint64_t>(st.st_ino);
  information->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  information->ftCreationTime = ToFileTime(st.st_ctim);
  information->ftLastAccessTime = ToFileTime(st.st_atim);
  information->ftLastWriteTime = ToFileTime(st.st_mtim);
  information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size);
  information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(index);
  return TRUE;
}

BOOL DeleteFileW(const char16_t* fileName) {
  if (fault::Fire("DeleteFileW")) return FALSE;
  Name name;
  if (!Resolve(fileName, name)) return FALSE;
  struct stat st;
  if (StatName(name, st) != 0) return FailFromErrno(errno);
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (name.trailingSeparator) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // The name goes at once, even while handles that share deleting keep the file open; they
  // keep reading it (Windows keeps the name until the last of them closes).
  return AsDelete(name, [&]() -> int {
    return ::unlinkat(name.parent.fd.Get(), name.parent.leaf.c_str(), 0) == 0 ? 0 : errno;
  });
}

DWORD GetFileAttributesW(const char16_t* fileName) {
  if (fault::Fire("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
  Name name;
  if (!Resolve(fileName, name)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (StatName(name, st) != 0) {
    FailFromErrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (name.trailingSeparator) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  // A link below a drive folder is shown as what it is; the calls do not follow it.
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

BOOL CreateDirectoryW(const char16_t* pathName, void* securityAttributes) {
  if (fault::Fire("CreateDirectoryW")) return FALSE;
  if (securityAttributes != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Name name;
  if (!Resolve(pathName, name)) return FALSE;
  const int at = name.parent.fd.Get();
  const char* leaf = name.parent.leaf.c_str();
  // A missing parent is a missing path, whether or not the parent's parent exists.
  auto fail = [](int e) { return FailFromErrno(e == ENOENT ? ENOTDIR : e); };
  if (posix::HandsDownAccess(at, /*isDirectory=*/true)) {
    // Made whole under a private name, its inherited list and permissions set, then put in
    // place: no other process sees it without them (it would make its own folders below it
    // without the entries), nor is it left so by a maker killed part way.
    struct stat existing;
    if (::fstatat(at, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST);
    std::string temp = posix::DescriptorPath(at) + "/.kivdir.XXXXXX";
    if (::mkdtemp(temp.data()) == nullptr) return fail(errno);
    const std::string privateLeaf = temp.substr(temp.rfind('/') + 1);
    const char* own = privateLeaf.c_str();
    const UniqueFd made(RetryAfterSignal(-1, ::openat, at, own,
                                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int e = 0;
    if (posix::MakingPoint("CreateDirectoryMade")) {
      e = 0;  // the rule's error is the last error
    } else if (made.Valid() && posix::ApplyInheritedAccess(at, made.Get(), /*isDirectory=*/true)) {
      e = posix::PlaceWithoutReplacing(at, own, at, leaf);
      if (e == 0) return TRUE;
    } else {
      e = -1;  // the list could not be given: made in place below, as for a folder without one
    }
    ::unlinkat(at, own, AT_REMOVEDIR);
    if (e > 0) return fail(e);
    if (e == 0) return FALSE;
  }
  if (::mkdirat(at, leaf, kNewDirectoryMode) != 0) return fail(errno);
  // The new directory is reached through its folder without following a link, and changed
  // only when it is the one made here (owned by this account).
  const UniqueFd made(RetryAfterSignal(-1, ::openat, at, leaf,
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (made.Valid() && ::fstat(made.Get(), &st) == 0 && st.st_uid == ::geteuid()) {
    posix::ApplyInheritedAccess(at, made.Get(), /*isDirectory=*/true);
  }
  return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, char16_t* buffer) {
  if (fault::Fire("GetCurrentDirectoryW")) return 0;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    FailFromErrno(errno);
    return 0;
  }
  const std::u16string w = posix::UnmapPath(cwd);
  const auto length = static_cast<DWORD>(w.size());
  if (buffer == nullptr || bufferLength <= length) return length + 1;
  w.copy(buffer, w.size());
  buffer[length] = u'\0';
  return length;
}

BOOL SetCurrentDirectoryW(const char16_t* pathName) {
  if (fault::Fire("SetCurrentDirectoryW")) return FALSE;
  std::string path;
  if (!Map(pathName, path)) return FALSE;
  if (::chdir(path.c_str()) == 0) return TRUE;
  if (errno == ENOTDIR) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
  }
  return FailFromErrno(errno, path);
}

}  // namespace plat
