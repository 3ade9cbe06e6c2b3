#pragma once
// File calls with the Win32 names, arguments, results and last errors (CreateFileW, ReadFile,
// WriteFile, GetFileSize, SetFilePointer, FlushFileBuffers, CopyFileW, MoveFileW, DeleteFileW,
// GetFileAttributesW, CreateDirectoryW, GetCurrentDirectoryW, SetCurrentDirectoryW). A handle
// from CreateFileW is closed with plat::CloseHandle (platform/handle.h).
//
// Every failure sets the last error as the Windows call does; every call begins with its
// fault point (plat::fault::Fire("<name>")).
//
// Windows: thin forwards. POSIX (platform/posix/file_posix.cpp):
//  - Paths stay in Windows form. "X:\..." maps to <root>/drives/x/..., "\\server\share\..."
//    to <root>/unc/server/share/... (the share directory must exist, else ERROR_BAD_NETPATH),
//    the long-path prefixes "\\?\" and "\\?\UNC\" are removed first, "\..." is rooted on the
//    drive of the current directory and Z: is the POSIX root "/". Both separators are
//    accepted; "." and ".." are resolved by name and never climb above a drive or share.
//    Relative paths are relative to the process's current directory. Names are case-sensitive.
//  - Sharing is checked as Windows checks it, across processes: an open fails with
//    ERROR_SHARING_VIOLATION when it asks for an access (read, write, delete) that a live
//    handle does not share, or does not share an access that a live handle has. An open that
//    asks for none of the three conflicts with nothing; an overwriting open (CREATE_ALWAYS or
//    TRUNCATE_EXISTING of an existing file) counts as writing. DeleteFileW and MoveFileW check
//    as an open for deleting that shares everything: a file held with FILE_SHARE_DELETE can be
//    deleted and renamed, and its holders keep reading it. CopyFileW reads the source and
//    writes the target sharing reading and writing, as Windows' copy does: a target whose
//    holders share writing is overwritten in place. The bytes are copied in the kernel
//    (copy_file_range, which clones blocks where the file system can), and through a buffer
//    where the kernel cannot copy between the two files.
//  - DeleteFileW removes the name at once, even while handles that share deleting keep the
//    file open (Windows keeps the name until the last of them closes; a name that must be
//    free again at once is renamed away first, which works on both).
//  - MoveFileW never replaces an existing target (ERROR_ALREADY_EXISTS); a name moved onto
//    itself succeeds. A file name with a trailing separator gives ERROR_INVALID_NAME.
//  - Below a drive or share folder no step of a path is followed through a link: a link in
//    place of a folder, or a file opened, copied or created, fails with
//    ERROR_CANT_RESOLVE_FILENAME; DeleteFileW and MoveFileW act on a link itself, and
//    GetFileAttributesW shows one as FILE_ATTRIBUTE_REPARSE_POINT. A FIFO or device in place
//    of a file fails the open at once with ERROR_ACCESS_DENIED, as a directory does.
//  - New files and directories take the inheritable entries of their parent's access list
//    (platform/security.h); without such entries their permissions come from the umask.
#include <cstddef>

#include "platform/types.h"

#if !defined(_WIN32)
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001u
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE 0x00000002u
#endif
#ifndef FILE_SHARE_DELETE
#define FILE_SHARE_DELETE 0x00000004u
#endif
#ifndef CREATE_NEW
#define CREATE_NEW 1u
#endif
#ifndef CREATE_ALWAYS
#define CREATE_ALWAYS 2u
#endif
#ifndef OPEN_EXISTING
#define OPEN_EXISTING 3u
#endif
#ifndef OPEN_ALWAYS
#define OPEN_ALWAYS 4u
#endif
#ifndef TRUNCATE_EXISTING
#define TRUNCATE_EXISTING 5u
#endif
#ifndef FILE_ATTRIBUTE_READONLY
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#endif
#ifndef FILE_ATTRIBUTE_DIRECTORY
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#endif
#ifndef FILE_ATTRIBUTE_ARCHIVE
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#endif
#ifndef FILE_ATTRIBUTE_REPARSE_POINT
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#endif
#ifndef FILE_ATTRIBUTE_NORMAL
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#endif
#ifndef INVALID_FILE_ATTRIBUTES
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#endif
#ifndef INVALID_FILE_SIZE
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#endif
#ifndef INVALID_SET_FILE_POINTER
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#endif
#ifndef FILE_BEGIN
#define FILE_BEGIN 0u
#endif
#ifndef FILE_CURRENT
#define FILE_CURRENT 1u
#endif
#ifndef FILE_END
#define FILE_END 2u
#endif
#ifndef MOVEFILE_REPLACE_EXISTING
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#endif
#ifndef MOVEFILE_WRITE_THROUGH
#define MOVEFILE_WRITE_THROUGH 0x00000008u
#endif

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION;
#endif  // !_WIN32

namespace plat {

// securityAttributes must be null (default security) on POSIX; template must be null.
// CREATE_ALWAYS and OPEN_ALWAYS leave ERROR_ALREADY_EXISTS when the file existed, 0 otherwise.
// A directory cannot be opened (ERROR_ACCESS_DENIED). Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile);

// Synchronous only: overlapped must be null. A read at the end succeeds with 0 bytes read.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped);

// The low 32 bits of the size; the high ones in *sizeHigh when given. INVALID_FILE_SIZE and
// the last error on failure.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);

// Moves the position; returns its low 32 bits (INVALID_SET_FILE_POINTER on failure; a
// position before the start fails with ERROR_NEGATIVE_SEEK).
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);

// Forces the written data of the file to the disk (fsync on POSIX).
BOOL FlushFileBuffers(HANDLE file);

// The identity and state of an open file. What identifies one file on one volume:
// dwVolumeSerialNumber with nFileIndexHigh/Low. POSIX: the volume is the device number, the
// index the inode, ftCreationTime holds the status-change time (which a rename also moves,
// so a reused inode shows a newer one), ftLastWriteTime the modification time.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);

// failIfExists: an existing target gives ERROR_FILE_EXISTS; otherwise it is overwritten.
BOOL CopyFileW(const char16_t* existingFileName, const char16_t* newFileName, BOOL failIfExists);
// An existing target gives ERROR_ALREADY_EXISTS.
BOOL MoveFileW(const char16_t* existingFileName, const char16_t* newFileName);
// MoveFileW with flags. MOVEFILE_REPLACE_EXISTING replaces an existing file in one step.
// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk (POSIX: the folder that
// holds the new name is synced). POSIX supports no other flag (ERROR_INVALID_PARAMETER).
BOOL MoveFileExW(const char16_t* existingFileName, const char16_t* newFileName, DWORD flags);
BOOL DeleteFileW(const char16_t* fileName);
// INVALID_FILE_ATTRIBUTES and the last error on failure.
DWORD GetFileAttributesW(const char16_t* fileName);
// Attributes, times and size by name, without opening the file (so it disturbs no sharing).
// Only GetFileExInfoStandard. POSIX: ftCreationTime holds the status-change time, as in
// GetFileInformationByHandle.
BOOL GetFileAttributesExW(const char16_t* fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                          void* fileInformation);
// securityAttributes must be null. An existing name gives ERROR_ALREADY_EXISTS, a missing
// parent ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(const char16_t* pathName, void* securityAttributes);
// The length copied (without the terminator) when it fits in bufferLength, otherwise the
// length needed including the terminator; 0 and the last error on failure.
DWORD GetCurrentDirectoryW(DWORD bufferLength, char16_t* buffer);
BOOL SetCurrentDirectoryW(const char16_t* pathName);

}  // namespace plat
