/*
 * Reads a file in blocks of up to 64 KB and appends each to the caller's string, closing the
 * handle on success and failure alike.
 */
#include "tests/support/file_bytes.h"

#include "platform/file.h"
#include "platform/handle.h"

namespace kivtest {

bool ReadFileBytes(const std::u16string& path, std::string* bytes) {
  bytes->clear();
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  for (;;) {
    if (!plat::ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    bytes->append(buffer, got);
  }
  plat::CloseHandle(h);
  return ok;
}

}  // namespace kivtest
