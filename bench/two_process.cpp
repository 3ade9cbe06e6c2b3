#include "bench/two_process.h"

#include <cstdio>
#include <filesystem>

#include "bench/peer_sqlite.h"
#include "bench/store_files.h"
#include "persistence/data_mgr.h"
#include "persistence/record_line.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kivbench {
namespace {

// The peer database: synchronous=FULL and one transaction per change; a committed transaction
// is on disk and seen by the other connection's next statement.
void SqliteRemove(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

bool SqlitePrepare(const std::string& path, int64_t records) {
  SqliteRemove(path);
  PeerDatabase db(path, "FULL");
  if (!db.Ok()) return false;
  db.Begin();
  for (int64_t i = 0; i < records; ++i) {
    if (db.FindOrAdd(PeerKind(i), PeerName(i), PeerTime(i), PeerTime(i)) == 0) return false;
  }
  db.Commit();
  return db.Count() == static_cast<uint64_t>(records);
}

bool SqliteRun(const std::string& path, int64_t records, int64_t first, int64_t changes,
               void (*start)()) {
  (void)records;
  PeerDatabase db(path, "FULL");
  if (!db.Ok()) return false;
  start();
  for (int64_t k = 0; k < changes; ++k) {
    const int64_t i = first + k;
    db.Begin();
    const uint64_t id = db.FindOrAdd(PeerKind(i), PeerName(i), PeerTime(i), PeerTime(i));
    db.Commit();
    if (id == 0) return false;
  }
  return true;
}

uint64_t SqliteCount(const std::string& path) {
  PeerDatabase db(path, "FULL");
  return db.Ok() ? db.Count() : 0;
}

// The store: a data manager in each process. With two live instances every change is saved
// (copied, flushed, renamed into place) and announced before AddUid returns; the other instance
// reloads before its next operation. A lone instance would keep its changes unsaved, so each
// child makes its changes only while the other is live and stays live until the other's
// changes are in.
std::u16string StoreLeaf(const std::string& path) {
  const std::string leaf = std::filesystem::path(path).filename().string();
  return std::u16string(leaf.begin(), leaf.end());
}

bool StorePrepare(const std::string& path, int64_t records) {
  return WriteStoreFolder(StoreLeaf(path), records);
}

// Polls `done` every millisecond for at most 60 s.
template <typename Done>
bool WaitFor(Done done) {
  for (int ms = 0; ms < 60'000; ++ms) {
    if (done()) return true;
    plat::Sleep(1);
  }
  return false;
}

bool StoreRun(const std::string& path, int64_t records, int64_t first, int64_t changes,
              void (*start)()) {
  kiv::CKivUidTsbDataMgr store(StoreFolder(StoreLeaf(path)));
  const HRESULT loaded = store.Load();
  if (FAILED(loaded)) {
    std::fprintf(stderr, "store: the load failed, 0x%08lX\n", static_cast<unsigned long>(loaded));
    return false;
  }
  if (!WaitFor([&] { return store.LiveInstances() >= 2; })) {
    std::fprintf(stderr, "store: the other instance did not come within 60 s\n");
    return false;
  }
  start();
  for (int64_t k = 0; k < changes; ++k) {
    const int64_t i = first + k;
    uint64_t id = 0;
    const HRESULT hr = store.AddUid(PeerKind(i), PeerName(i), PeerTime(i), PeerTime(i), &id);
    if (hr != S_OK) {
      std::fprintf(stderr, "store: change %lld: AddUid gave 0x%08lX\n", static_cast<long long>(k),
                   static_cast<unsigned long>(hr));
      return false;
    }
  }
  const auto all = static_cast<uint64_t>(records + 2 * changes);
  if (WaitFor([&] { return store.GetUidCount() == all; })) return true;
  std::fprintf(stderr, "store: after 60 s the table holds %llu records, not %llu\n",
               static_cast<unsigned long long>(store.GetUidCount()),
               static_cast<unsigned long long>(all));
  return false;
}

uint64_t StoreCount(const std::string& path) {
  kiv::CKivUidTsbDataMgr store(StoreFolder(StoreLeaf(path)));
  return SUCCEEDED(store.Load()) ? store.GetUidCount() : 0;
}

void StoreRemove(const std::string& path) { RemoveStoreFiles(StoreLeaf(path)); }

// The file protocol's floor: what a durable change between processes costs in file operations
// alone, on the store's data file of the same size. Each change, under one machine-wide named
// mutex (the save mutex's part): a copy of the data file as "UidTsb.dat.new", one record line
// appended to it, one flush, two renames (the data file over the backup, the copy into its
// place) and one flush of the folder. No table, no load of the other's changes, no notice.
constexpr const char16_t* kFloorMutexName = u"Local\\kiv-bench-floor";
constexpr DWORD kFloorMutexWaitMs = 60'000;

bool FloorChange(const std::u16string& folder, int64_t i) {
  const std::u16string data = folder + u"UidTsb.dat", fresh = data + u".new",
                       backup = data + u".bak";
  if (!plat::CopyFileW(data.c_str(), fresh.c_str(), /*failIfExists=*/FALSE)) return false;
  plat::UniqueHandle file(plat::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return false;
  kiv::UidRecord r;
  r.id = static_cast<uint64_t>(i) + 1;
  r.kind = PeerKind(i);
  r.name = PeerName(i);
  r.time1 = r.time2 = PeerTime(i);
  std::u16string line;
  if (!kiv::WriteRecordLine(r, line)) return false;
  const auto bytes = static_cast<DWORD>(line.size() * sizeof(char16_t));
  DWORD written = 0;
  if (plat::SetFilePointer(file.Get(), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER ||
      !plat::WriteFile(file.Get(), line.data(), bytes, &written, nullptr) || written != bytes ||
      !plat::FlushFileBuffers(file.Get())) {
    return false;
  }
  file.Reset();
  return plat::MoveFileExW(data.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING) &&
         plat::MoveFileExW(fresh.c_str(), data.c_str(), MOVEFILE_WRITE_THROUGH);
}

bool FloorRun(const std::string& path, int64_t records, int64_t first, int64_t changes,
              void (*start)()) {
  (void)records;
  const std::u16string folder = StoreFolder(StoreLeaf(path));
  plat::UniqueHandle mutex(plat::CreateMutexW(nullptr, /*initialOwner=*/FALSE, kFloorMutexName));
  if (!mutex.Valid()) return false;
  start();
  for (int64_t k = 0; k < changes; ++k) {
    if (plat::WaitForSingleObject(mutex.Get(), kFloorMutexWaitMs) != WAIT_OBJECT_0) return false;
    const bool changed = FloorChange(folder, first + k);
    plat::ReleaseMutex(mutex.Get());
    if (!changed) {
      std::fprintf(stderr, "floor: change %lld failed, last error %lu\n", static_cast<long long>(k),
                   static_cast<unsigned long>(plat::GetLastError()));
      return false;
    }
  }
  return true;
}

// The lines of the data file (every line ends with CR LF).
uint64_t FloorCount(const std::string& path) {
  const std::u16string data = StoreFolder(StoreLeaf(path)) + u"UidTsb.dat";
  plat::UniqueHandle file(plat::CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return 0;
  std::u16string piece(1 << 20, u'\0');
  uint64_t lines = 0;
  char16_t previous = 0;
  DWORD read = 0;
  while (plat::ReadFile(file.Get(), piece.data(), static_cast<DWORD>(piece.size() * 2), &read,
                        nullptr) &&
         read != 0) {
    for (size_t u = 0; u < read / 2; ++u) {
      if (previous == u'\r' && piece[u] == u'\n') ++lines;
      previous = piece[u];
    }
  }
  return lines;
}

constexpr TwoProcessSide kSides[] = {
    {"sqlite", &SqlitePrepare, &SqliteRun, &SqliteCount, &SqliteRemove},
    {"store", &StorePrepare, &StoreRun, &StoreCount, &StoreRemove},
    {"floor", &StorePrepare, &FloorRun, &FloorCount, &StoreRemove},
};

}  // namespace

std::span<const TwoProcessSide> TwoProcessSides() { return kSides; }

const TwoProcessSide* FindTwoProcessSide(std::string_view name) {
  for (const TwoProcessSide& side : kSides) {
    if (name == side.name) return &side;
  }
  return nullptr;
}

}  // namespace kivbench
