/*
 * Makes the folder and data file that the store side of a benchmark starts from. Both the removal
 * and the write get their folder from StoreFolder, so it exists before any file call. The write
 * clears old files first, then puts out a byte order mark and the record lines piece by piece, and
 * stops at the first failed write.
 */
#include "bench/store_files.h"

#include "bench/peer_sqlite.h"
#include "persistence/record_line.h"
#include "platform/file.h"
#include "platform/handle.h"

namespace kivbench {

std::u16string StoreFolder(std::u16string_view leaf) {
  // Only the last level of a path can be created in one call, so the parent comes first. The
  // results are ignored because an existing folder also counts as a failure.
  plat::CreateDirectoryW(u"C:\\bench", nullptr);
  const std::u16string folder = std::u16string(u"C:\\bench\\") + std::u16string(leaf) + u"\\";
  plat::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

void RemoveStoreFiles(std::u16string_view leaf) {
  const std::u16string folder = StoreFolder(leaf);
  for (const char16_t* name : {u"UidTsb.dat", u"UidTsb.dat.bak", u"UidTsb.dat.new"}) {
    plat::DeleteFileW((folder + name).c_str());
  }
}

bool WriteStoreFolder(std::u16string_view leaf, int64_t count) {
  RemoveStoreFiles(leaf);
  const std::u16string path = StoreFolder(leaf) + u"UidTsb.dat";
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // The UTF-16 little-endian byte order mark; the lines after it are written straight from memory.
  bool ok = plat::WriteFile(h, "\xFF\xFE", 2, &written, nullptr) != FALSE;
  std::u16string body;
  kiv::UidRecord r;
  // Pieces of 10,000 lines, so that a large file never sits in memory whole.
  for (int64_t start = 0; ok && start < count; start += 10'000) {
    body.clear();
    // With a count of 25,000 the pieces hold 10,000, 10,000 and 5,000 lines.
    for (int64_t i = start; i < count && i < start + 10'000; ++i) {
      r.id = static_cast<uint64_t>(i) + 1;
      r.kind = PeerKind(i);
      r.name = PeerName(i);
      r.time1 = r.time2 = PeerTime(i);
      kiv::WriteRecordLine(r, body);
    }
    const auto bytes = static_cast<DWORD>(body.size() * 2);
    ok = plat::WriteFile(h, body.data(), bytes, &written, nullptr) != FALSE && written == bytes;
  }
  // The close stands before ok so that the handle is closed even after a failed write.
  return plat::CloseHandle(h) != FALSE && ok;
}

}  // namespace kivbench
