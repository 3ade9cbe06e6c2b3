/*
 * Asks the shell for a folder path and falls back on the process's current directory when the
 * shell gives none; the return value tells the two apart.
 */
#include "folder/special_folder.h"

#include "platform/file.h"
#include "platform/shell.h"

namespace kiv {
namespace {

void EndWithBackslash(std::u16string& path) {
  if (path.empty() || path.back() != u'\\') path += u'\\';
}

}  // namespace

bool BuildSpecialFolderPath(int csidl, std::u16string& path, const char16_t* relativePath) {
  path.clear();
  plat::ItemIdList* itemList = nullptr;
  const HRESULT hr = plat::SHGetSpecialFolderLocation(nullptr, csidl, &itemList);
  if (SUCCEEDED(hr) && itemList != nullptr) {
    char16_t buffer[MAX_PATH] = {};
    const bool converted = plat::SHGetPathFromIDListW(itemList, buffer) != FALSE;
    buffer[MAX_PATH - 1] = u'\0';
    path = converted ? buffer : u"";
    EndWithBackslash(path);
    if (relativePath != nullptr) {
      path += relativePath;
      EndWithBackslash(path);
    }
    // The shell allocated the item list, so its allocator frees it, after a failed conversion too;
    // hence the return waits until below.
    plat::IMalloc* allocator = nullptr;
    if (SUCCEEDED(plat::SHGetMalloc(&allocator)) && allocator != nullptr) {
      allocator->Free(itemList);
      allocator->Release();
    }
    if (converted) return true;
  }
  // The size asked for includes the terminator and the length written does not, so length < needed
  // proves that the buffer was large enough.
  const DWORD needed = plat::GetCurrentDirectoryW(0, nullptr);
  if (needed != 0) {
    std::u16string current(needed, u'\0');
    const DWORD length = plat::GetCurrentDirectoryW(needed, current.data());
    if (length != 0 && length < needed) {
      path.assign(current.data(), length);
      EndWithBackslash(path);
    }
  }
  return false;
}

}  // namespace kiv
