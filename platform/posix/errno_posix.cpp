/*
 * Translates errno values to Win32 errors for the POSIX back end. Several errno values may share
 * one Win32 error, so the translation cannot be reversed.
 */
#include "platform/posix/errno_posix.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/last_error.h"
#include "platform/posix/path_posix.h"

namespace plat::posix {

DWORD Win32ErrorFromErrno(int e, const std::string& path) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      if (path.empty()) return ERROR_FILE_NOT_FOUND;
      struct stat st;
      const std::string parent = ParentOf(path);
      // With /a/b/c missing, an existing folder /a/b gives file not found; if /a/b is missing too
      // or is no folder, the result is path not found.
      return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                      : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENXIO:  // a FIFO without a reader, a device without its unit: not a file to open
      return ERROR_ACCESS_DENIED;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    // On Linux this is the same value as EAGAIN, so callers for whom EAGAIN means a lack of
    // resources must convert it first, as CriticalSection::Make does.
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_BUSY;
    case EIO:
      return ERROR_IO_DEVICE;
    // Equal to EOPNOTSUPP on Linux, so a separate case for that name would not compile.
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EFAULT:
      return ERROR_NOACCESS;
    case EMLINK:
      return ERROR_TOO_MANY_LINKS;
    default:
      return ERROR_GEN_FAILURE;
  }
}

BOOL FailFromErrno(int e, const std::string& path) {
  // The lookup may call stat and change errno; e is a copy, so the reported error is unaffected.
  SetLastError(Win32ErrorFromErrno(e, path));
  return FALSE;
}

}  // namespace plat::posix
