#include "bench/two_process.h"

#include <cstdio>
#include <filesystem>

#include "bench/peer_sqlite.h"
#include "bench/store_files.h"
#include "persistence/data_mgr.h"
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

constexpr TwoProcessSide kSides[] = {
    {"sqlite", &SqlitePrepare, &SqliteRun, &SqliteCount, &SqliteRemove},
    {"store", &StorePrepare, &StoreRun, &StoreCount, &StoreRemove},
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
