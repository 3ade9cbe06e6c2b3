/*
 * Reads the fixed part of a file's version resource and splits its two 32-bit words into four
 * 16-bit numbers.
 */
#include "platform/win/windows_support.h"
#include "platform/file_version.h"

#include <vector>

namespace plat {

using win::W;

BOOL GetFileVersionNumbers(const char16_t* path, FileVersionNumbers* version) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(W(path), &ignored);
  if (size == 0) return FALSE;
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(W(path), 0, size, block.data())) return FALSE;
  void* fixed = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", &fixed, &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  // This points into block, so the fields must be read while the vector lives.
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  // The high half comes first: a dwFileVersionMS of 0x00020005 gives major 2 and minor 5.
  version->major = HIWORD(info->dwFileVersionMS);
  version->minor = LOWORD(info->dwFileVersionMS);
  version->build = HIWORD(info->dwFileVersionLS);
  version->revision = LOWORD(info->dwFileVersionLS);
  return TRUE;
}

}  // namespace plat
