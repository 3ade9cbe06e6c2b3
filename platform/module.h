#pragma once
// Libraries (modules) of the process: loading one, finding its exports, its file name and
// its resources, with the contracts of the Win32 calls.
//  - LoadLibraryExW: the module, loaded once per process however often it is asked for (each
//    success needs one FreeLibrary); nullptr with ERROR_MOD_NOT_FOUND when the file cannot be
//    loaded.
//  - GetProcAddress: the exported function, or nullptr with ERROR_PROC_NOT_FOUND.
//  - FreeLibrary: gives back one load; the module is unloaded with its last one.
//  - ModuleFromAddress: the module whose image holds `address`, without taking a load
//    (GetModuleHandleExW with FROM_ADDRESS and UNCHANGED_REFCOUNT); nullptr on failure.
//  - GetModuleFileNameW: the module's full path (nullptr: the program's) in `name`; the number
//    of characters without the NUL; a buffer too small gets the truncated path, NUL included,
//    and ERROR_INSUFFICIENT_BUFFER; 0 on failure.
//  - LoadResourceBytes: the bytes of resource `id` of type `type` ("REGISTRY") in `module`.
// POSIX: modules are shared objects (dlopen with RTLD_NOW | RTLD_LOCAL); an HMODULE is the
// object's load address; paths are POSIX paths; a shared object carries no resources, so
// LoadResourceBytes fails with ERROR_RESOURCE_TYPE_NOT_FOUND.
#include <string>

#include "platform/types.h"

#if !defined(_WIN32)
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef intptr_t (*FARPROC)();
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#endif

namespace plat {

HMODULE LoadLibraryExW(const char16_t* path, HANDLE reserved, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
HMODULE ModuleFromAddress(const void* address);
DWORD GetModuleFileNameW(HMODULE module, char16_t* name, DWORD size);
BOOL LoadResourceBytes(HMODULE module, const char16_t* type, WORD id, std::string* bytes);

// The exported function `name` of `module` as a function pointer of type F.
template <typename F>
F GetProcAddressAs(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(plat::GetProcAddress(module, name)));
}

}  // namespace plat
