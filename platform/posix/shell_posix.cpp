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
  if (posix::OpenParent(folder, drive)) {
    // Machine-wide, as on Windows: every account may make folders in it, and may remove or
    // rename only its own (the sticky bit); what is below it decides the rest. Mode and list
    // are set through the folder opened, never by name.
    const bool made = ::mkdirat(drive.fd.Get(), drive.leaf.c_str(), 01777) == 0;
    posix::UniqueFd opened(::openat(drive.fd.Get(), drive.leaf.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.Valid()) {
      if (made) ::fchmod(opened.Get(), 01777);
      // What is made below it is searchable by every account, as on Windows.
      posix::GiveCommonFolderItsList(opened.Get());
    }
  }
  auto* block = static_cast<char16_t*>(Allocator().Alloc(sizeof kCommonAppData));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::char_traits<char16_t>::copy(block, kCommonAppData, sizeof kCommonAppData / 2);
  *itemList = reinterpret_cast<ItemIdList*>(block);
  return S_OK;
}

BOOL SHGetPathFromIDListW(const ItemIdList* itemList, char16_t* path) {
  if (fault::Fire("SHGetPathFromIDListW")) return FALSE;
  if (itemList == nullptr || path == nullptr) return FALSE;
  const auto* text = reinterpret_cast<const char16_t*>(itemList);
  size_t n = 0;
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
