#include "persistence/data_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "folder/access.h"
#include "folder/directory.h"
#include "folder/special_folder.h"
#include "platform/shell.h"
#include "persistence/body_parse.h"
#include "persistence/long_path.h"
#include "persistence/record_line.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/parallel.h"
#include "platform/thread.h"

namespace kiv {
namespace {

constexpr DWORD kWrittenThrough = MOVEFILE_WRITE_THROUGH;
constexpr size_t kChunkRecords = 1000;
constexpr size_t kFirstBufferChars = 10000;
constexpr unsigned char kByteOrderMark[2] = {0xFF, 0xFE};
// Bytes per line for a guess at a rest's records: the store's lines with names of up to 16 units
// are shorter. Longer lines leave part of a block reserved by the guess unused (and untouched).
constexpr uint64_t kBytesPerBlockGuess = 256;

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

HRESULT FlushAndClose(plat::UniqueHandle& file) {
  if (!plat::FlushFileBuffers(file.Get())) {
    const HRESULT hr = plat::HResultFromLastError();
    file.Close();
    return hr;
  }
  return file.Close() ? S_OK : plat::HResultFromLastError();
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Runs a file call again while it fails because somebody holds the file: a process that is
// ending (its handles outlive its hold of the save mutex for a moment), a backup or scanning
// program. Waits 5, 10, 20 ... 320 ms between tries, about 0.6 s in all; the last try's error
// stays the last error.
template <typename Call>
bool WhileHeldElsewhere(Call call) {
  for (DWORD waitMs = 5;; waitMs *= 2) {
    if (call()) return true;
    const DWORD e = plat::GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION) || waitMs > 320) return false;
    plat::Sleep(waitMs);
    plat::SetLastError(e);
  }
}

HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = INVALID_HANDLE_VALUE;
  WhileHeldElsewhere([&] {
    h = plat::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  return h;
}

bool Move(const std::u16string& from, const std::u16string& to, DWORD flags) {
  return WhileHeldElsewhere([&] { return plat::MoveFileExW(from.c_str(), to.c_str(), flags) != FALSE; });
}

bool Copy(const std::u16string& from, const std::u16string& to) {
  return WhileHeldElsewhere([&] { return plat::CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE; });
}

}  // namespace

bool DeleteHeldOrNot(const std::u16string& path) {
  return WhileHeldElsewhere([&] { return plat::DeleteFileW(path.c_str()) != FALSE; });
}

std::u16string MachineDataFolder() {
  std::u16string path;
  if (!BuildSpecialFolderPath(CSIDL_COMMON_APPDATA, path, u"Tesqua Corporation\\Pellamar\\UID\\")) {
    return std::u16string();
  }
  return path;
}

DataFilePaths DataFilePaths::In(std::u16string_view folder) {
  const std::u16string base(folder);
  const std::u16string data = base + kDataFileName;
  return {ToLongPath(data), ToLongPath(data + kBackupSuffix), ToLongPath(data + kNewSuffix)};
}

HRESULT OpenForReading(const std::u16string& path, ReadSharing sharing, plat::UniqueHandle& file,
                       uint64_t& size) {
  file.Reset();
  size = 0;
  const DWORD attributes = plat::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Only a name that is not there means "no file"; any other failure is one.
    return Missing(plat::GetLastError()) ? S_FALSE : plat::HResultFromLastError();
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kIsFolder;
  if (sharing == ReadSharing::kReadersOnly) {
    file.Reset(Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  } else {
    file.Reset(plat::CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (!file.Valid()) {
    return Missing(plat::GetLastError()) ? S_FALSE : plat::HResultFromLastError();
  }
  DWORD high = 0;
  plat::SetLastError(0);
  const DWORD low = plat::GetFileSize(file.Get(), &high);
  if (low == INVALID_FILE_SIZE && plat::GetLastError() != 0) {
    const HRESULT hr = plat::HResultFromLastError();
    file.Reset();
    return hr;
  }
  size = (uint64_t{high} << 32) | low;
  return S_OK;
}

HRESULT CDataFileReader::Open(const std::u16string& path) {
  plat::UniqueHandle file;
  uint64_t size = 0;
  const HRESULT hr = OpenForReading(path, ReadSharing::kReadersOnly, file, size);
  if (hr == kIsFolder) return S_FALSE;
  if (hr != S_OK) return hr;
  if (size > 0xFFFFFFFFu) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  size_ = size;
  file_ = std::move(file);
  return S_OK;
}

HRESULT CDataFileReader::ReadRaw(unsigned char* into, size_t want, size_t& got) {
  got = 0;
  while (got < want) {
    DWORD n = 0;
    if (!plat::ReadFile(file_.Get(), into + got, static_cast<DWORD>(want - got), &n, nullptr)) {
      return plat::HResultFromLastError();
    }
    if (n == 0) {
      size_ = offset_ + got;  // shorter than its size said: what was read is the file
      break;
    }
    got += n;
  }
  offset_ += got;
  return S_OK;
}

HRESULT CDataFileReader::ReadSome(unsigned char* into, size_t want, size_t& got) {
  const HRESULT hr = ReadRaw(into, want, got);
  if (SUCCEEDED(hr)) hash_.Update(into, got);
  return hr;
}

// The rest of the file as the pieces of ParsePieces: each read fills a slot with the text
// carried over from the last piece (after its last CR LF pair) and up to pieceBytes more bytes,
// and hands on the whole lines; Follow hashes the bytes that the read brought, in file order.
class CDataFileReader::Pieces final : public CBodyPieces {
 public:
  explicit Pieces(CDataFileReader& reader) : r_(reader), ended_(reader.offset_ >= reader.size_) {}

  HRESULT Read(Slot& slot) override {
    if (ended_) return S_FALSE;
    try {
      return ReadInto(slot);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  void Follow(const Slot& slot) override {
    r_.hash_.Update(reinterpret_cast<const unsigned char*>(slot.buffer.data()) + slot.from,
                    slot.bytes);
  }

 private:
  HRESULT ReadInto(Slot& slot) {
    const size_t carried = carry_.size();
    const size_t ahead = static_cast<size_t>(std::min<uint64_t>(r_.pieceBytes_, r_.size_ - r_.offset_));
    const size_t units = (carried + ahead) / 2 + 1;
    if (slot.buffer.size() < units) slot.buffer.resize(units);
    auto* bytes = reinterpret_cast<unsigned char*>(slot.buffer.data());
    if (carried > 0) std::memcpy(bytes, carry_.data(), carried);
    carry_.clear();
    size_t filled = carried;
    size_t start = 0;  // 1 after the byte-order mark
    for (;;) {
      if (filled == slot.buffer.size() * 2) {
        // One line fills the whole buffer: make room for the rest of it.
        slot.buffer.resize(slot.buffer.size() * 2);
        bytes = reinterpret_cast<unsigned char*>(slot.buffer.data());
      }
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(slot.buffer.size() * 2 - filled, r_.size_ - r_.offset_));
      const bool first = r_.offset_ == 0;
      size_t got = 0;
      if (const HRESULT hr = r_.ReadRaw(bytes + filled, want, got); FAILED(hr)) return hr;
      filled += got;
      ended_ = r_.offset_ >= r_.size_;
      if (first && filled >= 2 && bytes[0] == kByteOrderMark[0] && bytes[1] == kByteOrderMark[1]) {
        r_.mark_ = true;
        start = 1;
      }
      // A last odd byte is no character; until the end it waits for its other half.
      const std::u16string_view text(slot.buffer.data() + start, filled / 2 - start);
      const size_t cut = ended_ ? text.size() : CompleteLinesLength(text);
      if (cut == 0 && !ended_) continue;
      slot.text = text.substr(0, cut);
      if (cut > 0) {
        r_.lastEndsLine_ = cut >= 2 && text.substr(cut - 2, 2) == u"\r\n";
      }
      if (!ended_) {
        const size_t used = (start + cut) * 2;
        carry_.assign(bytes + used, bytes + filled);
      }
      slot.from = carried;
      slot.bytes = filled - carried;
      return S_OK;
    }
  }

  CDataFileReader& r_;
  bool ended_;
  std::vector<unsigned char> carry_;  // the bytes after the last piece's last CR LF pair
};

HRESULT CDataFileReader::SkipPrefix(const CContentHash& prefix) {
  if (!Exists() || size_ < prefix.Length()) return S_FALSE;
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(static_cast<size_t>(std::min<uint64_t>(prefix.Length(), pieceBytes_)));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  while (offset_ < prefix.Length()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(prefix.Length() - offset_, buffer.size()));
    const bool first = offset_ == 0;
    size_t got = 0;
    if (const HRESULT hr = ReadSome(buffer.data(), want, got); FAILED(hr)) return hr;
    if (first) {
      mark_ = got >= 2 && buffer[0] == kByteOrderMark[0] && buffer[1] == kByteOrderMark[1];
    }
    if (got == 0) break;
  }
  if (hash_ == prefix) {
    prefix_ = offset_;
    return S_OK;
  }
  LONG high = 0;
  plat::SetLastError(0);
  if (plat::SetFilePointer(file_.Get(), 0, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      plat::GetLastError() != 0) {
    return plat::HResultFromLastError();
  }
  hash_ = CContentHash{};
  offset_ = 0;
  mark_ = false;
  return S_FALSE;
}

HRESULT CDataFileReader::AppendRecords(CUidRecordTable& table) {
  if (!Exists()) return S_OK;
  const uint64_t rest = size_ - offset_;
  // A large rest is read, hashed and parsed on several threads; the table takes the records in
  // file order.
  constexpr uint64_t kSeveralThreadsFrom = uint64_t{2} << 20;
  const BodyParse how{rest < kSeveralThreadsFrom ? 1u : std::min(plat::ProcessorCount(), 4u)};
  const bool bulk = rest >= prefix_;
  // The text is read straight into the buffers: UTF-16 little-endian is the memory layout here.
  static_assert(std::endian::native == std::endian::little);
  try {
    if (bulk) {
      table.BeginBulkAppend();
      // A rest that likely holds a full block of records gets one at once, so that the table
      // does not grow its first block by doubling (each step copies and touches it all again).
      if (table.Count() == 0 && rest / kBytesPerBlockGuess >= CUidRecordArray::kChunkRecords) {
        table.ReserveRecords(CUidRecordArray::kChunkRecords);
      }
    }
    auto sink = [&](std::vector<UidRecord>& records) {
      for (UidRecord& r : records) table.AppendRecord(std::move(r));
      return S_OK;
    };
    Pieces pieces(*this);
    if (const HRESULT hr = ParsePieces(pieces, how, sink); FAILED(hr)) return hr;
    if (bulk) table.EndBulkAppend(how.threads);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

bool CDataFileReader::EndsWithWholeLine() const {
  return Exists() && mark_ && size_ % 2 == 0 && lastEndsLine_;
}

HRESULT AppendRecordsOfBody(std::u16string_view body, CUidRecordTable& table) {
  // A large body is parsed on several threads; the table takes the records in file order and
  // builds its key index once at the end.
  constexpr size_t kSeveralThreadsFrom = size_t{1} << 20;
  const unsigned threads =
      body.size() < kSeveralThreadsFrom ? 1u : std::min(plat::ProcessorCount(), 4u);
  try {
    table.BeginBulkAppend();
    const HRESULT hr = ParseBody(body, BodyParse{threads}, [&](std::vector<UidRecord>& records) {
      for (UidRecord& r : records) table.AppendRecord(std::move(r));
      return S_OK;
    });
    table.EndBulkAppend(threads);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WriteWholeFile(const std::u16string& path, const CUidRecordTable& table,
                       CContentHash& hash, uint64_t limitBytes) {
  plat::UniqueHandle file(Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
  if (!file.Valid()) return plat::HResultFromLastError();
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
      if (hash.Length() + buffer.size() * sizeof(char16_t) >= limitBytes) {
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
      }
      ok = WriteAll(file.Get(), buffer.data(), buffer.size() * sizeof(char16_t), hash);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  return FlushAndClose(file);
}

HRESULT WriteAppendedCopy(const DataFilePaths& paths, std::u16string_view line,
                          CContentHash& hash, uint64_t limitBytes) {
  if (hash.Length() + line.size() * sizeof(char16_t) >= limitBytes) {
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }
  if (!Copy(paths.data, paths.fresh)) return plat::HResultFromLastError();
  plat::UniqueHandle file(Open(paths.fresh, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING));
  if (!file.Valid()) return HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
  EnsureFileAccess(paths.fresh.c_str());
  LONG high = 0;
  plat::SetLastError(0);
  const DWORD low = plat::SetFilePointer(file.Get(), 0, &high, FILE_END);
  if (low == INVALID_SET_FILE_POINTER && plat::GetLastError() != 0) {
    return plat::HResultFromLastError();
  }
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
    DeleteHeldOrNot(paths.backup);  // a missing backup is the usual case
    if (!Move(paths.data, paths.backup, kWrittenThrough)) {
      const HRESULT hr = plat::HResultFromLastError();
      if (!FileExists(paths.backup.c_str())) return hr;
      // The backup's name is still taken: replace the data file in one step instead.
      if (Move(paths.fresh, paths.data, MOVEFILE_REPLACE_EXISTING | kWrittenThrough)) {
        return S_OK;
      }
      return plat::HResultFromLastError();
    }
  }
  if (!Move(paths.fresh, paths.data, kWrittenThrough)) {
    const HRESULT hr = plat::HResultFromLastError();
    // Put the data file back, so that it stays the file before this save.
    if (hadData) Move(paths.backup, paths.data, kWrittenThrough);
    return hr;
  }
  return S_OK;
}

HRESULT RecoverCutRotation(const DataFilePaths& paths) {
  if (FileExists(paths.data.c_str()) || !FileExists(paths.backup.c_str()) ||
      !FileExists(paths.fresh.c_str())) {
    return S_FALSE;
  }
  if (!Move(paths.fresh, paths.data, kWrittenThrough)) {
    const HRESULT hr = plat::HResultFromLastError();
    // The rename of a holder that was given up for dead may have landed meanwhile.
    return FileExists(paths.data.c_str()) ? S_OK : hr;
  }
  return S_OK;
}

bool DataFileLacking(const DataFilePaths& paths) {
  if (!FileExists(paths.data.c_str())) return true;
  const FileStamp stamp = StampOf(paths.data);
  return stamp.exists && stamp.sizeHigh == 0 && stamp.sizeLow == 0;
}

HRESULT RestoreFromBackup(const DataFilePaths& paths) {
  if (!DataFileLacking(paths) || !FileExists(paths.backup.c_str()) ||
      FileExists(paths.fresh.c_str())) {
    return S_FALSE;
  }
  const bool empty = FileExists(paths.data.c_str());
  if (!Move(paths.backup, paths.data, kWrittenThrough | (empty ? MOVEFILE_REPLACE_EXISTING : 0))) {
    const HRESULT hr = plat::HResultFromLastError();
    return !DataFileLacking(paths) ? S_OK : hr;
  }
  return S_OK;
}

HRESULT DeleteStaleNewFile(const DataFilePaths& paths) {
  if (!DeleteHeldOrNot(paths.fresh) && !Missing(plat::GetLastError())) {
    return plat::HResultFromLastError();
  }
  return S_OK;
}

HRESULT PrepareNewFile(const DataFilePaths& paths) {
  if (DataFileLacking(paths) && FileExists(paths.backup.c_str())) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  return DeleteStaleNewFile(paths);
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
