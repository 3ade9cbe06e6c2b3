// POSIX back end of modules: shared objects through the dynamic loader. An HMODULE is the
// object's load address, which dladdr maps back to the object; the loader's own reference
// count does the "loaded once, unloaded with the last FreeLibrary".
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/last_error.h"
#include "platform/text.h"

namespace plat {
namespace {

// The object's file name, or empty when `module` is no loaded object.
std::string ObjectPath(HMODULE module) {
  Dl_info info{};
  if (module == nullptr || ::dladdr(module, &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fbase != static_cast<void*>(module)) {
    return std::string();
  }
  return info.dli_fname;
}

void* ProgramBase();

// A loader handle of the object (one more reference; the caller closes it), or nullptr.
void* OpenLoaded(HMODULE module) {
  if (module != nullptr && static_cast<void*>(module) == ProgramBase()) {
    return ::dlopen(nullptr, RTLD_NOW);
  }
  const std::string path = ObjectPath(module);
  if (path.empty()) return nullptr;
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

// The load address of the program itself, whose recorded name is the one it was started by.
void* ProgramBase() {
  static void* const base = [] {
    uintptr_t found = 0;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* out) {
          uintptr_t lowest = UINTPTR_MAX;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
              lowest = std::min<uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
            }
          }
          const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
          *static_cast<uintptr_t*>(out) = (info->dlpi_addr + lowest) & ~(page - 1);
          return 1;  // the first object is the program
        },
        &found);
    return reinterpret_cast<void*>(found);
  }();
  return base;
}

}  // namespace

HMODULE LoadLibraryExW(const char16_t* path, HANDLE, DWORD) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* h = ::dlopen(Utf16ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  struct link_map* map = nullptr;
  if (h == nullptr || ::dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    if (h != nullptr) ::dlclose(h);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(map->l_ld), &info) == 0 || info.dli_fbase == nullptr) {
    ::dlclose(h);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(info.dli_fbase);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  void* h = OpenLoaded(module);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = name != nullptr ? ::dlsym(h, name) : nullptr;
  ::dlclose(h);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  void* h = OpenLoaded(module);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ::dlclose(h);  // the reference OpenLoaded took
  ::dlclose(h);  // the load being given back
  return TRUE;
}

HMODULE ModuleFromAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(info.dli_fbase);
}

DWORD GetModuleFileNameW(HMODULE module, char16_t* name, DWORD size) {
  std::string path;
  if (module == nullptr || static_cast<void*>(module) == ProgramBase()) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  } else {
    path = ObjectPath(module);
    if (char* full = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr)) {
      path = full;
      std::free(full);
    }
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string text = Utf8ToUtf16(path);
  if (name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() >= size) {
    std::copy(text.begin(), text.begin() + (size - 1), name);
    name[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(text.begin(), text.end(), name);
  name[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

BOOL LoadResourceBytes(HMODULE, const char16_t*, WORD, std::string*) {
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

}  // namespace plat
