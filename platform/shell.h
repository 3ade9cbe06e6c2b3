#pragma once
// The shell's special folders: SHGetSpecialFolderLocation, SHGetPathFromIDListW and the shell
// allocator (SHGetMalloc), with the Win32 names and results. An item list from
// SHGetSpecialFolderLocation is freed with the allocator's Free, and the allocator released.
//
// POSIX: CSIDL_COMMON_APPDATA is "C:\ProgramData" (below the machine root, created on first
// use with mode 01777: every account may make folders there and remove only its own, as
// Windows lets its users do, and with Windows' inheritable entry letting Users read and
// search below it); other folders are not known (E_INVALIDARG). The item list
// holds the folder's path; the allocator is the C heap.
#include "platform/types.h"

#if defined(_WIN32)
#include "platform/win/windows_support.h"
#else
#ifndef CSIDL_COMMON_APPDATA
#define CSIDL_COMMON_APPDATA 0x0023
#endif
#endif

namespace plat {

#if defined(_WIN32)
using ::IMalloc;
using ItemIdList = ::ITEMIDLIST;
#else
struct ItemIdList;
// The shell allocator: the calls of IMalloc that the logic uses.
struct IMalloc {
  virtual void* Alloc(size_t size) = 0;
  virtual void Free(void* block) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IMalloc() = default;
};
#endif

// window is ignored (no user interface); *itemList is null on failure.
HRESULT SHGetSpecialFolderLocation(void* window, int csidl, ItemIdList** itemList);
// path must hold MAX_PATH characters; FALSE when the item list is not a file-system folder.
BOOL SHGetPathFromIDListW(const ItemIdList* itemList, char16_t* path);
HRESULT SHGetMalloc(IMalloc** allocator);

}  // namespace plat
