/*
 * Puts exact bytes on disk for the tests, which build them as UTF-16 text in memory first.
 */
#include "tests/kivuid/cli_fixture.h"

#include "platform/file.h"
#include "platform/handle.h"

namespace kivtest {

bool WriteBytes(const std::u16string& path, const std::string& bytes) {
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // An empty string skips the write; written stays 0 and equals its size, so making an empty file
  // succeeds.
  const BOOL ok = bytes.empty() || plat::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()),
                                                   &written, nullptr);
  plat::CloseHandle(h);
  return ok && written == bytes.size();
}

std::string Utf16Bytes(std::u16string_view text, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t c : text) {
    // Low byte first: U+65E5 becomes E5 65.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace kivtest
