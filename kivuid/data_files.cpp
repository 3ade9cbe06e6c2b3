#include "kivuid/data_files.h"

#include "folder/special_folder.h"
#include "kivuid/command.h"
#include "kivuid/result_text.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/console.h"
#include "platform/shell.h"

namespace kiv::cli {

namespace {

// A handle from CreateFileW, closed with its holder.
class CFileHandle {
 public:
  explicit CFileHandle(HANDLE h) : h_(h) {}
  ~CFileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) plat::CloseHandle(h_);
  }
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Opens an existing file for reading, shared with everyone. S_FALSE when there is none.
HRESULT OpenForReading(const std::u16string& path, HANDLE& h) {
  const DWORD attributes = plat::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = plat::GetLastError();
    return IsMissing(e) ? S_FALSE : HRESULT_FROM_WIN32(e);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kIsFolder;
  h = plat::CreateFileW(path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = plat::GetLastError();
    return IsMissing(e) ? S_FALSE : HRESULT_FROM_WIN32(e);
  }
  return S_OK;
}

HRESULT SizeOf(HANDLE h, uint64_t& size) {
  DWORD high = 0;
  plat::SetLastError(0);
  const DWORD low = plat::GetFileSize(h, &high);
  if (low == INVALID_FILE_SIZE && plat::GetLastError() != 0) return plat::HResultFromLastError();
  size = (uint64_t{high} << 32) | low;
  return S_OK;
}

}  // namespace

std::u16string MachineDataFolder() {
  std::u16string path;
  if (!BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, path, kDataFolderBelowCommon)) {
    return std::u16string();
  }
  return path;
}

HRESULT ReadWholeFile(const std::u16string& path, std::string& bytes) {
  bytes.clear();
  HANDLE raw = INVALID_HANDLE_VALUE;
  const HRESULT opened = OpenForReading(path, raw);
  if (opened != S_OK) return opened;
  CFileHandle file(raw);
  uint64_t size = 0;
  const HRESULT sized = SizeOf(file.Get(), size);
  if (FAILED(sized)) return sized;
  // The size is a hint: read until the end, whatever was written meanwhile.
  bytes.reserve(static_cast<size_t>(size));
  char buffer[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!plat::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) {
      return plat::HResultFromLastError();
    }
    if (got == 0) return S_OK;
    bytes.append(buffer, got);
  }
}

CReadOnlyFile::~CReadOnlyFile() {
  if (h_ != INVALID_HANDLE_VALUE) plat::CloseHandle(h_);
}

HRESULT CReadOnlyFile::Open(const std::u16string& path) {
  if (h_ != INVALID_HANDLE_VALUE) plat::CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
  size_ = 0;
  const HRESULT opened = OpenForReading(path, h_);
  if (opened != S_OK) return opened;
  return SizeOf(h_, size_);
}

HRESULT CReadOnlyFile::Read(uint64_t offset, uint64_t length, std::string& bytes) {
  bytes.clear();
  LONG high = static_cast<LONG>(offset >> 32);
  plat::SetLastError(0);
  const DWORD low =
      plat::SetFilePointer(h_, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && plat::GetLastError() != 0) return plat::HResultFromLastError();
  char buffer[1 << 16];
  while (bytes.size() < length) {
    const uint64_t want = length - bytes.size();
    DWORD got = 0;
    if (!plat::ReadFile(h_, buffer, static_cast<DWORD>(want < sizeof buffer ? want : sizeof buffer),
                        &got, nullptr)) {
      return plat::HResultFromLastError();
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return S_OK;
}

HRESULT GetSizeOfFile(const std::u16string& path, uint64_t& size) {
  size = 0;
  HANDLE raw = INVALID_HANDLE_VALUE;
  const HRESULT opened = OpenForReading(path, raw);
  if (opened == kIsFolder) return S_FALSE;
  if (opened != S_OK) return opened;
  CFileHandle file(raw);
  return SizeOf(file.Get(), size);
}

HRESULT ReadNamedFile(const std::u16string& typed, std::string& bytes, std::u16string& why) {
  HRESULT hr = ReadWholeFile(plat::ArgumentPath(typed), bytes);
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
