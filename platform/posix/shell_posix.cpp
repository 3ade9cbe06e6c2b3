/*
 * Answers the shell calls that locate the common application data folder. An item list is here
 * just a heap block holding the NUL-terminated Windows path: SHGetSpecialFolderLocation fills it,
 * SHGetPathFromIDListW copies it out, and SHGetMalloc returns the allocator whose Free matches its
 * allocation.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/path_posix.h"
#include "platform/posix/security_posix.h"

namespace plat {
namespace {

constexpr char16_t kCommonAppData[] = u"C:\\ProgramData";

struct HeapMalloc final : IMalloc {
  void* Alloc(size_t size) override { return std::malloc(size); }
  void Free(void* block) override { std::free(block); }
  // The count is fixed because the one allocator is static, so Release never destroys it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};

HeapMalloc& Allocator() {
  static HeapMalloc allocator;
  return allocator;
}

}  // namespace

HRESULT SHGetSpecialFolderLocation(void* window, int csidl, ItemIdList** itemList) {
  (void)window;
  if (itemList != nullptr) *itemList = nullptr;
  if (fault::Fire("SHGetSpecialFolderLocation")) return HResultFromLastError();
  if (itemList == nullptr || csidl != CSIDL_COMMON_APPDATA) return E_INVALIDARG;
  std::string folder;
  DWORD error = 0;
  if (!posix::MapPath(kCommonAppData, folder, error)) return HRESULT_FROM_WIN32(error);
  posix::ParentDirectory drive;
  // A parent that cannot be opened does not fail the call; the path is still returned.
  if (posix::OpenParent(folder, drive)) posix::MakeCommonFolder(drive.fd.Get(), drive.leaf);
  auto* block = static_cast<char16_t*>(Allocator().Alloc(sizeof kCommonAppData));
  if (block == nullptr) return E_OUTOFMEMORY;
  // The size includes the NUL: 14 characters and the terminator make 15 units in 30 bytes.
  std::char_traits<char16_t>::copy(block, kCommonAppData, sizeof kCommonAppData / 2);
  *itemList = reinterpret_cast<ItemIdList*>(block);
  return S_OK;
}

BOOL SHGetPathFromIDListW(const ItemIdList* itemList, char16_t* path) {
  if (fault::Fire("SHGetPathFromIDListW")) return FALSE;
  if (itemList == nullptr || path == nullptr) return FALSE;
  const auto* text = reinterpret_cast<const char16_t*>(itemList);
  size_t n = 0;
  // Stops at MAX_PATH - 1 units, so path needs room for MAX_PATH; longer text is cut.
  while (n + 1 < MAX_PATH && text[n] != u'\0') {
    path[n] = text[n];
    ++n;
  }
  path[n] = u'\0';
  return TRUE;
}

HRESULT SHGetMalloc(IMalloc** allocator) {
  if (allocator == nullptr) return E_INVALIDARG;
  *allocator = &Allocator();
  return S_OK;
}

}  // namespace plat
