/*
 * Forwards file and directory calls to Windows, converting char16_t names with W and untyped
 * pointers to the structures Windows expects. Each call first asks a fault point that bears its
 * own name. When that fires, the real call is skipped: the file system is untouched, output
 * parameters are not written, and the caller gets the failure value of that particular call.
 */
#include "platform/win/windows_support.h"
#include "platform/file.h"
#include "platform/fault.h"

namespace plat {

using win::W;

HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  // Failure here is INVALID_HANDLE_VALUE, not null, so callers must compare with that value.
  if (fault::Fire("CreateFileW")) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(W(fileName), desiredAccess, shareMode,
                       static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), creationDisposition,
                       flagsAndAttributes, templateFile);
}

// For a synchronous read, end of file is TRUE with 0 bytes read. FALSE is a failure, and after a
// fired fault point `bytesRead` holds whatever it held before.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
  if (fault::Fire("ReadFile")) return FALSE;
  return ::ReadFile(file, buffer, bytesToRead, bytesRead, static_cast<LPOVERLAPPED>(overlapped));
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped) {
  if (fault::Fire("WriteFile")) return FALSE;
  return ::WriteFile(file, buffer, bytesToWrite, bytesWritten,
                     static_cast<LPOVERLAPPED>(overlapped));
}

// Returns the low 32 bits and puts the high 32 in `sizeHigh`. A file of 4294967295 bytes also has
// the low half 0xFFFFFFFF, the same as INVALID_FILE_SIZE, so the last error must settle which it
// is.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  if (fault::Fire("GetFileSize")) return INVALID_FILE_SIZE;
  return ::GetFileSize(file, sizeHigh);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  // This value can also be the low half of a valid position, so callers that use `distanceHigh`
  // need the last error too.
  if (fault::Fire("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  return ::SetFilePointer(file, distance, distanceHigh, moveMethod);
}

BOOL FlushFileBuffers(HANDLE file) {
  if (fault::Fire("FlushFileBuffers")) return FALSE;
  return ::FlushFileBuffers(file);
}

BOOL CopyFileW(const char16_t* existingFileName, const char16_t* newFileName, BOOL failIfExists) {
  if (fault::Fire("CopyFileW")) return FALSE;
  return ::CopyFileW(W(existingFileName), W(newFileName), failIfExists);
}

BOOL MoveFileW(const char16_t* existingFileName, const char16_t* newFileName) {
  if (fault::Fire("MoveFileW")) return FALSE;
  return ::MoveFileW(W(existingFileName), W(newFileName));
}

BOOL MoveFileExW(const char16_t* existingFileName, const char16_t* newFileName, DWORD flags) {
  if (fault::Fire("MoveFileExW")) return FALSE;
  return ::MoveFileExW(W(existingFileName), W(newFileName), flags);
}

BOOL GetFileAttributesExW(const char16_t* fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                          void* fileInformation) {
  if (fault::Fire("GetFileAttributesExW")) return FALSE;
  return ::GetFileAttributesExW(W(fileName), infoLevel, fileInformation);
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  if (fault::Fire("GetFileInformationByHandle")) return FALSE;
  return ::GetFileInformationByHandle(file, information);
}

BOOL DeleteFileW(const char16_t* fileName) {
  if (fault::Fire("DeleteFileW")) return FALSE;
  return ::DeleteFileW(W(fileName));
}

DWORD GetFileAttributesW(const char16_t* fileName) {
  if (fault::Fire("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(W(fileName));
}

BOOL CreateDirectoryW(const char16_t* pathName, void* securityAttributes) {
  if (fault::Fire("CreateDirectoryW")) return FALSE;
  return ::CreateDirectoryW(W(pathName), static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes));
}

// Returns 0 on failure. On success the length leaves out the terminator, but a buffer that is too
// small gives the size with it: for C:\Work, 8 units give 7 and 7 units give 8.
DWORD GetCurrentDirectoryW(DWORD bufferLength, char16_t* buffer) {
  if (fault::Fire("GetCurrentDirectoryW")) return 0;
  return ::GetCurrentDirectoryW(bufferLength, W(buffer));
}

// The current directory belongs to the process, so a change affects relative paths on all threads.
BOOL SetCurrentDirectoryW(const char16_t* pathName) {
  if (fault::Fire("SetCurrentDirectoryW")) return FALSE;
  return ::SetCurrentDirectoryW(W(pathName));
}

}  // namespace plat
