/*
 * Reads files into memory, whole or by pieces, and puts failures into words for the user. Every
 * open here goes through OpenForReading with sharing for everyone, so a read does not shut out the
 * store. ReadOperandFile sits on top: it takes standard input or ReadNamedFile, which in turn
 * wraps ReadWholeFile.
 */
#include "kivuid/data_files.h"

#include "kivuid/command.h"
#include "kivuid/result_text.h"
#include "persistence/data_file.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/console.h"

namespace kiv::cli {

HRESULT ReadWholeFile(const std::u16string& path, std::string& bytes) {
  bytes.clear();
  plat::UniqueHandle file;
  uint64_t size = 0;
  const HRESULT opened = OpenForReading(path, ReadSharing::kEveryone, file, size);
  // Compared with S_OK and not with SUCCEEDED, because S_FALSE, no such file, is a success code
  // too.
  if (opened != S_OK) return opened;
  // The size is a hint: read until the end, whatever was written meanwhile.
  bytes.reserve(static_cast<size_t>(size));
  char buffer[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!plat::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) {
      // bytes may hold the part read before the failure, so callers must go by the result.
      return plat::HResultFromLastError();
    }
    if (got == 0) return S_OK;
    bytes.append(buffer, got);
  }
}

HRESULT CReadOnlyFile::Open(const std::u16string& path) {
  return OpenForReading(path, ReadSharing::kEveryone, file_, size_);
}

HRESULT CReadOnlyFile::Read(uint64_t offset, uint64_t length, std::string& bytes) {
  bytes.clear();
  LONG high = static_cast<LONG>(offset >> 32);
  // INVALID_SET_FILE_POINTER is also a valid low half of a position, as for offset 0x1FFFFFFFF.
  // Only the last error tells the two apart, so it has to be cleared before the call.
  plat::SetLastError(0);
  const DWORD low =
      plat::SetFilePointer(file_.Get(), static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && plat::GetLastError() != 0) {
    return plat::HResultFromLastError();
  }
  char buffer[1 << 16];
  while (bytes.size() < length) {
    const uint64_t want = length - bytes.size();
    DWORD got = 0;
    // The last piece is cut to what is still wanted: 70000 bytes are read as 65536 and then 4464.
    const DWORD piece = static_cast<DWORD>(want < sizeof buffer ? want : sizeof buffer);
    if (!plat::ReadFile(file_.Get(), buffer, piece, &got, nullptr)) {
      return plat::HResultFromLastError();
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return S_OK;
}

HRESULT GetSizeOfFile(const std::u16string& path, uint64_t& size) {
  size = 0;
  plat::UniqueHandle file;
  const HRESULT opened = OpenForReading(path, ReadSharing::kEveryone, file, size);
  return opened == kIsFolder ? S_FALSE : opened;
}

HRESULT ReadNamedFile(const std::u16string& typed, std::string& bytes, std::u16string& why) {
  HRESULT hr = ReadWholeFile(plat::ArgumentPath(typed), bytes);
  // Without this a missing file would pass the SUCCEEDED test in ReadOperandFile and count as an
  // empty one.
  if (hr == S_FALSE) hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  why = FAILED(hr) ? ReadFailureCause(hr) : std::u16string();
  return hr;
}

std::u16string ReadFailureCause(HRESULT hr) {
  if (hr == kIsFolder) return u" (it is a folder)";
  if (hr == E_ACCESSDENIED) {
    return u" (this account may not read it, or it is not a regular file: a device or a pipe is "
           u"read as standard input, \"-\")";
  }
  return std::u16string();
}

bool ReadOperandFile(Invocation& inv, const std::u16string& typed, std::string& bytes,
                     int& status) {
  HRESULT hr;
  std::u16string what = u"standard input";
  // Only the exact operand "-" means standard input.
  if (typed == u"-") {
    hr = inv.env.readInput(bytes);
  } else {
    std::u16string why;
    hr = ReadNamedFile(typed, bytes, why);
    what = typed + why;
  }
  if (SUCCEEDED(hr)) return true;
  status = inv.Fail(u"cannot read " + what, hr);
  return false;
}

}  // namespace kiv::cli
