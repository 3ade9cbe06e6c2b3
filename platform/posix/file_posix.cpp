#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "platform/posix/security_posix.h"
#include "platform/text.h"

namespace plat {
namespace {

using posix::FailFromErrno;

struct FileObject {
  int fd;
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
  ::close(file->fd);  // releases the sharing lock
  delete file;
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

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether a live handle of any process holds the object at path in a way that conflicts
// with a lock of the given kind (exclusive: any handle; shared: a handle without sharing).
bool HeldByAnother(const std::string& path, bool exclusive) {
  const int fd = OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;  // not readable here: nothing to probe
  const bool held = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

bool ReadAll(int fd, char* buffer, size_t size, size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* buffer, size_t size, size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  (void)flagsAndAttributes;
  if (fault::Fire("CreateFileW")) return INVALID_HANDLE_VALUE;
  RegisterCloserOnce();
  if (securityAttributes != nullptr || templateFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  if (!Map(fileName, path)) return INVALID_HANDLE_VALUE;
  const bool canRead = (desiredAccess & (GENERIC_READ | GENERIC_ALL | 0x1u)) != 0;
  const bool canWrite = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | 0x2u | 0x4u)) != 0;
  const int mode = canWrite ? (canRead ? O_RDWR : O_WRONLY) : O_RDONLY;

  bool existed = true;
  int fd = -1;
  switch (creationDisposition) {
    case CREATE_NEW:
      fd = OpenRetry(path.c_str(), mode | O_CREAT | O_EXCL, 0666);
      if (fd < 0) {
        if (errno == EEXIST) {
          SetLastError(ERROR_FILE_EXISTS);
        } else {
          FailFromErrno(errno, path);
        }
        return INVALID_HANDLE_VALUE;
      }
      existed = false;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        fd = OpenRetry(path.c_str(), mode | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
          existed = false;
        } else if (errno == EEXIST) {
          fd = OpenRetry(path.c_str(), mode);
          if (fd < 0 && errno != ENOENT) break;  // ENOENT: removed meanwhile, try again
        } else {
          break;
        }
      }
      if (fd < 0) {
        FailFromErrno(errno, path);
        return INVALID_HANDLE_VALUE;
      }
      break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      if (creationDisposition == TRUNCATE_EXISTING && !canWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      fd = OpenRetry(path.c_str(), mode);
      if (fd < 0) {
        FailFromErrno(errno, path);
        return INVALID_HANDLE_VALUE;
      }
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }

  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (::flock(fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    FailFromErrno(e, path);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && (creationDisposition == CREATE_ALWAYS ||
                  creationDisposition == TRUNCATE_EXISTING)) {
    if (::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      FailFromErrno(e, path);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (!existed) posix::ApplyInheritedAccess(path, false);

  auto* file = new FileObject{fd, canRead, canWrite};
  {
    std::lock_guard<std::mutex> guard(filesMutex);
    liveFiles.insert(file);
  }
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
  const bool ok = ReadAll(file->fd, static_cast<char*>(buffer), bytesToRead, done);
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
  const bool ok = WriteAll(file->fd, static_cast<const char*>(buffer), bytesToWrite, done);
  *bytesWritten = static_cast<DWORD>(done);
  return ok ? TRUE : FailFromErrno(errno);
}

DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) {
  if (fault::Fire("GetFileSize")) return INVALID_FILE_SIZE;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(file->fd, &st) != 0) {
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
    base = ::lseek(file->fd, 0, SEEK_CUR);
  } else if (moveMethod == FILE_END) {
    struct stat st;
    base = ::fstat(file->fd, &st) == 0 ? st.st_size : -1;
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
  if (::lseek(file->fd, target, SEEK_SET) < 0) {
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
  return ::fsync(file->fd) == 0 ? TRUE : FailFromErrno(errno);
}

BOOL CopyFileW(const char16_t* existingFileName, const char16_t* newFileName, BOOL failIfExists) {
  if (fault::Fire("CopyFileW")) return FALSE;
  std::string from, to;
  if (!Map(existingFileName, from) || !Map(newFileName, to)) return FALSE;
  const int in = OpenRetry(from.c_str(), O_RDONLY);
  if (in < 0) return FailFromErrno(errno, from);
  struct stat st;
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::flock(in, LOCK_SH | LOCK_NB) != 0) {
    const int e = errno;
    ::close(in);
    return FailFromErrno(e, from);
  }
  bool created = true;
  int out = OpenRetry(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (out < 0 && errno == EEXIST) {
    if (failIfExists) {
      ::close(in);
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    created = false;
    out = OpenRetry(to.c_str(), O_WRONLY);
  }
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return FailFromErrno(e, to);
  }
  // The target is held exclusively while it is rewritten; a live handle on it, or the source
  // itself, refuses the copy.
  if (::flock(out, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(in);
    ::close(out);
    return FailFromErrno(e, to);
  }
  bool ok = ::ftruncate(out, 0) == 0;
  int e = ok ? 0 : errno;
  char buffer[65536];
  while (ok) {
    size_t got = 0, put = 0;
    if (!ReadAll(in, buffer, sizeof buffer, got)) {
      ok = false;
      e = errno;
    } else if (got == 0) {
      break;
    } else if (!WriteAll(out, buffer, got, put)) {
      ok = false;
      e = errno;
    }
  }
  ::close(in);
  ::close(out);
  if (!ok) {
    if (created) ::unlink(to.c_str());
    return FailFromErrno(e, to);
  }
  if (created) posix::ApplyInheritedAccess(to, false);
  return TRUE;
}

BOOL MoveFileW(const char16_t* existingFileName, const char16_t* newFileName) {
  if (fault::Fire("MoveFileW")) return FALSE;
  std::string from, to;
  if (!Map(existingFileName, from) || !Map(newFileName, to)) return FALSE;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return FailFromErrno(errno, from);
  if (!S_ISDIR(st.st_mode) && HeldByAnother(from, true)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return TRUE;
  }
  if (errno != EINVAL && errno != ENOSYS) return FailFromErrno(errno, to);
  // The file system cannot refuse a replacement itself: a hard link can, for files.
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? TRUE : FailFromErrno(errno, to);
  }
  if (::link(from.c_str(), to.c_str()) != 0) return FailFromErrno(errno, to);
  ::unlink(from.c_str());
  return TRUE;
}

BOOL MoveFileExW(const char16_t* existingFileName, const char16_t* newFileName, DWORD flags) {
  if (fault::Fire("MoveFileExW")) return FALSE;
  if ((flags & ~DWORD{MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING}) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string from, to;
  if (!Map(existingFileName, from) || !Map(newFileName, to)) return FALSE;
  if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return FailFromErrno(errno, from);
    struct stat target;
    const bool targetIsFile = ::lstat(to.c_str(), &target) == 0 && !S_ISDIR(target.st_mode);
    if (S_ISDIR(st.st_mode) || (targetIsFile && HeldByAnother(to, true)) ||
        HeldByAnother(from, true)) {
      SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return FailFromErrno(errno, to);
  } else if (!MoveFileW(existingFileName, newFileName)) {
    return FALSE;
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) == 0) return TRUE;
  const size_t slash = to.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  const int fd = OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return FailFromErrno(errno, folder);
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  return synced ? TRUE : FailFromErrno(error);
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
  if (::fstat(file->fd, &st) != 0) return FailFromErrno(errno);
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
  std::string path;
  if (!Map(fileName, path)) return FALSE;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailFromErrno(errno, path);
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (HeldByAnother(path, true)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return ::unlink(path.c_str()) == 0 ? TRUE : FailFromErrno(errno, path);
}

DWORD GetFileAttributesW(const char16_t* fileName) {
  if (fault::Fire("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
  std::string path;
  if (!Map(fileName, path)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    FailFromErrno(errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

BOOL CreateDirectoryW(const char16_t* pathName, void* securityAttributes) {
  if (fault::Fire("CreateDirectoryW")) return FALSE;
  if (securityAttributes != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path;
  if (!Map(pathName, path)) return FALSE;
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int e = errno;
    // A missing parent is a missing path, whether or not the parent's parent exists.
    return FailFromErrno(e == ENOENT ? ENOTDIR : e, path);
  }
  posix::ApplyInheritedAccess(path, true);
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
