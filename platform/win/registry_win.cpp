/*
 * Forwards registry calls to Windows, converting names with W. Results are error codes returned
 * directly, with ERROR_SUCCESS for success. Calls that create, open, set or delete ask a fault
 * point first and, when it fires, return the last error without touching the registry or the
 * output parameters. Closing, querying and enumerating go straight through.
 */
#include "platform/win/windows_support.h"
#include "platform/registry.h"

#include "platform/fault.h"
#include "platform/last_error.h"

namespace plat {
namespace {
// A fired fault point gives the armed error as the call's result.
LSTATUS Fired() { return static_cast<LSTATUS>(plat::GetLastError()); }
}  // namespace

using win::W;

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD reserved, char16_t* keyClass,
                        DWORD options, REGSAM sam, void* security, HKEY* result,
                        DWORD* disposition) {
  if (fault::Fire("RegCreateKeyExW")) return Fired();
  // RegCreateKeyExW does not accept a null subkey name, so null is replaced here.
  return ::RegCreateKeyExW(key, subKey ? W(subKey) : L"", reserved, W(keyClass), options, sam,
                           static_cast<SECURITY_ATTRIBUTES*>(security), result, disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD options, REGSAM sam,
                      HKEY* result) {
  if (fault::Fire("RegOpenKeyExW")) return Fired();
  return ::RegOpenKeyExW(key, W(subKey), options, sam, result);
}

LSTATUS RegCloseKey(HKEY key) { return ::RegCloseKey(key); }

// `size` counts bytes, and string data includes its terminator: "abc" takes (3 + 1) * 2 = 8.
LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size) {
  if (fault::Fire("RegSetValueExW")) return Fired();
  return ::RegSetValueExW(key, W(name), reserved, type, data, size);
}

// `size` is the buffer's capacity in bytes on entry and the data's size on return, so it must be
// set again before each reuse.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type,
                         BYTE* data, DWORD* size) {
  return ::RegQueryValueExW(key, W(name), reserved, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* name) {
  if (fault::Fire("RegDeleteValueW")) return Fired();
  return ::RegDeleteValueW(key, W(name));
}

// Fails when the key still has subkeys; RegDeleteTreeW removes those too.
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey) {
  if (fault::Fire("RegDeleteKeyW")) return Fired();
  return ::RegDeleteKeyW(key, W(subKey));
}

LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey) {
  if (fault::Fire("RegDeleteTreeW")) return Fired();
  return ::RegDeleteTreeW(key, W(subKey));
}

// `nameLength` counts characters, with the terminator on entry and without it on return, so a loop
// must reset it for each index.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameLength,
                      DWORD* reserved, char16_t* keyClass, DWORD* classLength,
                      void* lastWriteTime) {
  return ::RegEnumKeyExW(key, index, W(name), nameLength, reserved, W(keyClass), classLength,
                         static_cast<FILETIME*>(lastWriteTime));
}

// The name lengths leave out the terminator: a longest subkey name of 10 needs a buffer of 11.
// `maxValueLength` is in bytes.
LSTATUS RegQueryInfoKeyW(HKEY key, char16_t* keyClass, DWORD* classLength, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
                         DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptorSize, void* lastWriteTime) {
  return ::RegQueryInfoKeyW(key, W(keyClass), classLength, reserved, subKeys, maxSubKeyLength,
                            maxClassLength, values, maxValueNameLength, maxValueLength,
                            securityDescriptorSize, static_cast<FILETIME*>(lastWriteTime));
}

}  // namespace plat
