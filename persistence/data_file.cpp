#include "persistence/data_file.h"

#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "folder/access.h"
#include "folder/directory.h"
#include "persistence/long_path.h"
#include "persistence/record_line.h"
#include "platform/handle.h"
#include "platform/last_error.h"

namespace kiv {
namespace {

constexpr DWORD kWrittenThrough = MOVEFILE_WRITE_THROUGH;
constexpr size_t kChunkRecords = 1000;
constexpr size_t kFirstBufferChars = 10000;
constexpr unsigned char kByteOrderMark[2] = {0xFF, 0xFE};

HRESULT LastErrorResult() {
  const DWORD e = plat::GetLastError();
  return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

// Closes the file on every way out.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  // The close's own result, for files whose data must be complete.
  bool Close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    const BOOL ok = plat::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

 private:
  HANDLE h_;
};

bool WriteAll(HANDLE file, const void* data, size_t bytes, CContentHash& hash) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const DWORD piece = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
    DWORD written = 0;
    if (!plat::WriteFile(file, p, piece, &written, nullptr) || written != piece) return false;
    hash.Update(p, piece);
    p += piece;
    bytes -= piece;
  }
  return true;
}

HRESULT FlushAndClose(FileHandle& file) {
  if (!plat::FlushFileBuffers(file.Get())) {
    const HRESULT hr = LastErrorResult();
    file.Close();
    return hr;
  }
  return file.Close() ? S_OK : LastErrorResult();
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

DataFilePaths DataFilePaths::In(std::u16string_view folder) {
  const std::u16string base(folder);
  return {ToLongPath(base + u"UidTsb.dat"), ToLongPath(base + u"UidTsb.dat.bak"),
          ToLongPath(base + u"UidTsb.dat.new")};
}

HRESULT ReadDataFile(const std::u16string& path, DataFileImage& image) {
  image = DataFileImage{};
  const DWORD attributes = plat::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Only a name that is not there means "no file"; any other failure is one.
    return Missing(plat::GetLastError()) ? S_FALSE : LastErrorResult();
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return S_FALSE;
  FileHandle file(plat::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    if (Missing(plat::GetLastError())) return S_FALSE;
    return LastErrorResult();
  }
  DWORD high = 0;
  plat::SetLastError(0);
  const DWORD low = plat::GetFileSize(file.Get(), &high);
  if (low == INVALID_FILE_SIZE && plat::GetLastError() != 0) return LastErrorResult();
  if (high != 0) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  // The file is read straight into the text: UTF-16 little-endian is the memory layout here.
  static_assert(std::endian::native == std::endian::little);
  try {
    image.text.resize((static_cast<size_t>(low) + 1) / 2);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(image.text.data());
  size_t done = 0;
  while (done < low) {
    DWORD got = 0;
    if (!plat::ReadFile(file.Get(), bytes + done, static_cast<DWORD>(low - done), &got, nullptr)) {
      image = DataFileImage{};
      return LastErrorResult();
    }
    if (got == 0) break;  // shorter than its size said: what was read is the file
    done += got;
  }
  image.hash.Update(bytes, done);
  image.text.resize(done / 2);
  image.bodyStart = done >= 2 && bytes[0] == kByteOrderMark[0] && bytes[1] == kByteOrderMark[1];
  image.exists = true;
  return S_OK;
}

HRESULT AppendRecordsOfBody(std::u16string_view body, CUidRecordTable& table) {
  try {
    const std::vector<std::u16string_view> lines = SplitLines(body);
    table.ReserveRecords(table.Count() + lines.size());
    for (const std::u16string_view line : lines) table.AppendRecord(ReadRecordLine(line));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT WriteWholeFile(const std::u16string& path, const CUidRecordTable& table,
                       CContentHash& hash) {
  FileHandle file(plat::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return LastErrorResult();
  EnsureFileAccess(path.c_str());  // every account may read and write it; not required
  bool ok = WriteAll(file.Get(), kByteOrderMark, sizeof kByteOrderMark, hash);
  try {
    std::u16string buffer;
    buffer.reserve(kFirstBufferChars);
    const size_t count = table.Count();
    for (size_t start = 0; ok && start < count; start += kChunkRecords) {
      buffer.clear();
      const size_t end = start + kChunkRecords < count ? start + kChunkRecords : count;
      for (size_t i = start; i < end; ++i) WriteRecordLine(table.At(i), buffer);
      ok = WriteAll(file.Get(), buffer.data(), buffer.size() * sizeof(char16_t), hash);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  return FlushAndClose(file);
}

HRESULT WriteAppendedCopy(const DataFilePaths& paths, std::u16string_view line,
                          CContentHash& hash) {
  if (!plat::CopyFileW(paths.data.c_str(), paths.fresh.c_str(), FALSE)) return LastErrorResult();
  FileHandle file(plat::CreateFileW(paths.fresh.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
  EnsureFileAccess(paths.fresh.c_str());
  LONG high = 0;
  plat::SetLastError(0);
  const DWORD low = plat::SetFilePointer(file.Get(), 0, &high, FILE_END);
  if (low == INVALID_SET_FILE_POINTER && plat::GetLastError() != 0) return LastErrorResult();
  // The copy must be the file whose digest the caller holds.
  if ((static_cast<uint64_t>(static_cast<DWORD>(high)) << 32 | low) != hash.Length()) {
    return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
  }
  if (!WriteAll(file.Get(), line.data(), line.size() * sizeof(char16_t), hash)) {
    return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
  return FlushAndClose(file);
}

HRESULT RotateIntoPlace(const DataFilePaths& paths) {
  const bool hadData = FileExists(paths.data.c_str());
  if (hadData) {
    plat::DeleteFileW(paths.backup.c_str());  // a missing backup is the usual case
    if (!plat::MoveFileExW(paths.data.c_str(), paths.backup.c_str(), kWrittenThrough)) {
      const HRESULT hr = LastErrorResult();
      if (!FileExists(paths.backup.c_str())) return hr;
      // The backup's name is still taken: replace the data file in one step instead.
      if (plat::MoveFileExW(paths.fresh.c_str(), paths.data.c_str(),
                            MOVEFILE_REPLACE_EXISTING | kWrittenThrough)) {
        return S_OK;
      }
      return LastErrorResult();
    }
  }
  if (!plat::MoveFileExW(paths.fresh.c_str(), paths.data.c_str(), kWrittenThrough)) {
    const HRESULT hr = LastErrorResult();
    // Put the data file back, so that it stays the file before this save.
    if (hadData) plat::MoveFileExW(paths.backup.c_str(), paths.data.c_str(), kWrittenThrough);
    return hr;
  }
  return S_OK;
}

HRESULT RecoverCutRotation(const DataFilePaths& paths) {
  if (FileExists(paths.data.c_str()) || !FileExists(paths.backup.c_str()) ||
      !FileExists(paths.fresh.c_str())) {
    return S_FALSE;
  }
  if (!plat::MoveFileExW(paths.fresh.c_str(), paths.data.c_str(), kWrittenThrough)) {
    const HRESULT hr = LastErrorResult();
    // The rename of a holder that was given up for dead may have landed meanwhile.
    return FileExists(paths.data.c_str()) ? S_OK : hr;
  }
  return S_OK;
}

HRESULT DeleteStaleNewFile(const DataFilePaths& paths) {
  if (!plat::DeleteFileW(paths.fresh.c_str()) && !Missing(plat::GetLastError())) {
    return LastErrorResult();
  }
  return S_OK;
}

HRESULT PrepareNewFile(const DataFilePaths& paths) {
  if (const HRESULT hr = DeleteStaleNewFile(paths); FAILED(hr)) return hr;
  if (FileExists(paths.data.c_str()) || !FileExists(paths.backup.c_str())) return S_OK;
  if (!plat::DeleteFileW(paths.backup.c_str()) && !Missing(plat::GetLastError())) {
    return LastErrorResult();
  }
  return FileExists(paths.backup.c_str()) ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK;
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  return a.sizeHigh == b.sizeHigh && a.sizeLow == b.sizeLow &&
         a.written.dwLowDateTime == b.written.dwLowDateTime &&
         a.written.dwHighDateTime == b.written.dwHighDateTime &&
         a.changed.dwLowDateTime == b.changed.dwLowDateTime &&
         a.changed.dwHighDateTime == b.changed.dwHighDateTime;
}

FileStamp StampOf(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileStamp stamp;
  if (!plat::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return stamp;
  }
  stamp.exists = true;
  stamp.sizeHigh = data.nFileSizeHigh;
  stamp.sizeLow = data.nFileSizeLow;
  stamp.written = data.ftLastWriteTime;
  stamp.changed = data.ftCreationTime;
  return stamp;
}

}  // namespace kiv
