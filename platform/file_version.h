#pragma once
// The file version that a library carries in its file, read without loading it (none of the
// library's code runs, so any file may be asked about).
//  - GetFileVersionNumbers: the four numbers major.minor.build.revision of the file at `path`
//    in *version; FALSE with the last error on failure.
// Windows: the fixed part of the VERSIONINFO resource, as GetFileVersionInfoSizeW,
// GetFileVersionInfoW and VerQueryValueW(L"\\") give it (dwFileVersionMS and LS); their last
// error on failure (a file without the resource: ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_DATA_NOT_FOUND; a missing file: ERROR_FILE_NOT_FOUND).
// POSIX: `path` is a POSIX path to an ELF file; the version is the "version" member of its
// packaging metadata note (owner "FDO", type 0xcafe1a7e, a JSON object, as readelf --notes
// shows it), read from the file's section headers: "a.b.c.d", each a number below 65536.
// A missing file: ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a missing folder); a file that
// is no 64-bit little-endian ELF file: ERROR_BAD_FORMAT; an ELF file without the note, or with
// a version of another form: ERROR_RESOURCE_TYPE_NOT_FOUND.
#include "platform/types.h"

#if !defined(_WIN32)
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#endif

namespace plat {

struct FileVersionNumbers {
  WORD major = 0;
  WORD minor = 0;
  WORD build = 0;
  WORD revision = 0;
};

BOOL GetFileVersionNumbers(const char16_t* path, FileVersionNumbers* version);

}  // namespace plat
