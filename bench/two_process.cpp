#include "bench/two_process.h"

#include <filesystem>

#include "bench/peer_sqlite.h"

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

bool SqliteRun(const std::string& path, int64_t first, int64_t changes) {
  PeerDatabase db(path, "FULL");
  if (!db.Ok()) return false;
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

// The store's side is added here beside the peer's.
constexpr TwoProcessSide kSides[] = {
    {"sqlite", &SqlitePrepare, &SqliteRun, &SqliteCount, &SqliteRemove},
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
