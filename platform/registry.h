#pragma once
// The registry calls, with their Win32 names, arguments and results (an LSTATUS error code;
// the last error is not set). Windows: advapi32 itself. POSIX: the project's own registry
// below the machine root, with the same contract:
//  - HKEY_LOCAL_MACHINE is the machine-wide hive, HKEY_CURRENT_USER the calling account's
//    hive; HKEY_CLASSES_ROOT is the merged view of HKCU\Software\Classes over
//    HKLM\Software\Classes: a key found per user is the one opened, and a key created under
//    HKCR goes to the per-user hive only when it already exists there.
//  - Key and value names compare without regard to ASCII case; the names are kept as written
//    first. A name component is at most 255 characters.
//  - A key handle stays valid after its key was deleted: every call through it then gives
//    ERROR_KEY_DELETED.
//  - Each call is atomic against every other process and thread: a hive is changed under an
//    exclusive lock and replaced by renaming a completely written copy, so a crash at any
//    moment leaves the hive as it was before or after the call, never half written.
// Results used by the logic: ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_MORE_DATA (with the needed size) for a buffer too small, ERROR_ACCESS_DENIED for
// RegDeleteKeyW of a key that has subkeys, ERROR_NO_MORE_ITEMS past the last subkey,
// ERROR_INVALID_HANDLE for a closed or unknown handle.
//
// Fault points (platform/fault.h): "RegCreateKeyExW", "RegOpenKeyExW", "RegSetValueExW",
// "RegDeleteValueW", "RegDeleteKeyW" and "RegDeleteTreeW" return the armed error.
#include "platform/types.h"

#if !defined(_WIN32)
struct HKEY__;
typedef HKEY__* HKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define DELETE 0x00010000u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_BADDB 1009u
#define ERROR_BADKEY 1010u
#define ERROR_REGISTRY_CORRUPT 1015u
#define ERROR_KEY_DELETED 1018u
#endif

namespace plat {

// Opens `subKey` below `key`, making it and any missing keys above it; *disposition (when
// given) tells REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. A null or empty subKey opens
// `key` itself again.
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD reserved, char16_t* keyClass,
                        DWORD options, REGSAM sam, void* security, HKEY* result,
                        DWORD* disposition);
// ERROR_FILE_NOT_FOUND when the key does not exist.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD options, REGSAM sam,
                      HKEY* result);
LSTATUS RegCloseKey(HKEY key);
// A null or empty name is the key's default value.
LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size);
// data null: only *type and *size. *size too small: ERROR_MORE_DATA and the size needed.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type,
                         BYTE* data, DWORD* size);
LSTATUS RegDeleteValueW(HKEY key, const char16_t* name);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey);
// Deletes subKey with everything below it; a null subKey deletes what is below `key` (its
// subkeys and values) and keeps `key`.
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey);
// The name of subkey number `index` (0-based, in the hive's order); *nameLength in
// characters, without the NUL, on the way out.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength,
                      DWORD* reserved, char16_t* keyClass, DWORD* classLength,
                      void* lastWriteTime);
// Counts and longest names of the subkeys and values; every out pointer may be null. POSIX
// keeps no class, security descriptor or write time: those come back empty.
LSTATUS RegQueryInfoKeyW(HKEY key, char16_t* keyClass, DWORD* classLength, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
                         DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptorSize, void* lastWriteTime);

// Scope-bound holder of an opened key: closes it on every way out of the scope.
class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() { Reset(); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  HKEY Get() const { return key_; }
  HKEY* Receive() {
    Reset();
    return &key_;
  }
  void Reset() {
    if (key_ != nullptr) plat::RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace plat
