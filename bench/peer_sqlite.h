#pragma once
// The peer database: the same table of records kept the way a user of the embedded SQL engine
// would keep it. One table records(id INTEGER PRIMARY KEY, deleted, kind, name, time1, time2)
// with a unique index on (kind, name, time1), UTF-16 text, WAL journal, prepared statements.
// Benchmark code only: never part of the product or the tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/uid_record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivbench {

class PeerDatabase {
 public:
  // Opens (creating when missing) the database file. synchronous: "NORMAL" or "FULL".
  PeerDatabase(const std::string& path, const char* synchronous);
  ~PeerDatabase();
  PeerDatabase(const PeerDatabase&) = delete;
  PeerDatabase& operator=(const PeerDatabase&) = delete;

  bool Ok() const { return db != nullptr; }
  void Begin();  // BEGIN IMMEDIATE: this connection writes
  void Commit();
  // The identifier of the record with this key, adding it when there is none (0 on failure).
  uint64_t FindOrAdd(int32_t kind, std::u16string_view name, DATE time1, DATE time2);
  uint64_t Find(int32_t kind, std::u16string_view name, DATE time1);  // 0 when absent
  // The fields of the record with this identifier; false when absent.
  bool Get(uint64_t id, int32_t* kind, std::u16string* name, DATE* time1, DATE* time2);
  void ListIds(std::vector<uint64_t>& ids);  // live records, ascending
  void ReadAll(std::vector<kiv::UidRecord>& records);
  uint64_t Count();

 private:
  sqlite3_stmt* Prepare(const char* sql);
  void Exec(const char* sql);

  sqlite3* db = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* list = nullptr;
  sqlite3_stmt* all = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
};

// The benchmarks' records: 16-character names, distinct per index, kind index % 16.
std::u16string PeerName(int64_t i);
void FillPeerName(int64_t i, char16_t (&name)[16]);
inline int32_t PeerKind(int64_t i) { return static_cast<int32_t>(i % 16); }
inline DATE PeerTime(int64_t i) { return 45000.0 + static_cast<double>(i) / 86400.0; }

// A directory for the benchmarks' files: $KIV_PLATFORM_ROOT or the temporary directory.
std::string PeerDirectory();

}  // namespace kivbench
