/*
 * Passes the shell's folder, path and allocator calls on to the system. The two folder calls first
 * ask fault::Fire by name and, when it fires, fail without reaching the system.
 */
#include "platform/win/windows_support.h"
#include "platform/shell.h"
#include "platform/fault.h"
#include "platform/last_error.h"

namespace plat {

HRESULT SHGetSpecialFolderLocation(void* window, int csidl, ItemIdList** itemList) {
  if (fault::Fire("SHGetSpecialFolderLocation")) {
    // Cleared so that a caller never reads a stale list pointer after this failure.
    if (itemList != nullptr) *itemList = nullptr;
    return HResultFromLastError();
  }
  return ::SHGetSpecialFolderLocation(static_cast<HWND>(window), csidl, itemList);
}

BOOL SHGetPathFromIDListW(const ItemIdList* itemList, char16_t* path) {
  if (fault::Fire("SHGetPathFromIDListW")) return FALSE;
  return ::SHGetPathFromIDListW(itemList, win::W(path));
}

HRESULT SHGetMalloc(IMalloc** allocator) { return ::SHGetMalloc(allocator); }

}  // namespace plat
