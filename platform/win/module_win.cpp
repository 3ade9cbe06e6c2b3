/*
 * Loads modules, finds their functions and paths, and copies out their resources through Windows.
 */
#include "platform/win/windows_support.h"
#include "platform/module.h"

namespace plat {

using win::W;

HMODULE LoadLibraryExW(const char16_t* path, HANDLE reserved, DWORD flags) {
  return ::LoadLibraryExW(W(path), reserved, flags);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  return ::GetProcAddress(module, name);
}

BOOL FreeLibrary(HMODULE module) { return ::FreeLibrary(module); }

// The flags make Windows read the argument as an address inside the module and leave the reference
// count alone, so the caller must not pass the result to FreeLibrary.
HMODULE ModuleFromAddress(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

DWORD GetModuleFileNameW(HMODULE module, char16_t* name, DWORD size) {
  return ::GetModuleFileNameW(module, W(name), size);
}

BOOL LoadResourceBytes(HMODULE module, const char16_t* type, WORD id, std::string* bytes) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), W(type));
  if (found == nullptr) return FALSE;
  HGLOBAL loaded = ::LoadResource(module, found);
  const DWORD size = ::SizeofResource(module, found);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (data == nullptr) return FALSE;
  // The locked data belongs to the module and lasts only while it is loaded, hence the copy. On
  // the failure paths above, `bytes` is unchanged.
  bytes->assign(static_cast<const char*>(data), size);
  return TRUE;
}

}  // namespace plat
