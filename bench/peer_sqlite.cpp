/*
 * Keeps one table of records in an SQLite file, through statements that the constructor prepares
 * once and that later calls bind, step and reset. A failed open leaves the handle null, so callers
 * must test Ok() before anything else. Begin and Commit do not nest inside the other methods: the
 * caller puts them around its FindOrAdd calls to group changes into one transaction. The prepared
 * statements are shared state, so a statement left without a reset would disturb the next call
 * that uses it. The free functions at the end make the record names and the directory the
 * benchmarks work in.
 */
#include "bench/peer_sqlite.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kivbench {

PeerDatabase::PeerDatabase(const std::string& path, const char* synchronous) {
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite normally hands out a handle even when the open fails, and the error text belongs to
    // it, so the message must be printed before the close.
    std::fprintf(stderr, "peer: cannot open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    db = nullptr;
    return;
  }
  sqlite3_busy_timeout(db, 60000);
  Exec("PRAGMA encoding = 'UTF-16le'");  // only takes effect on a new database
  Exec("PRAGMA journal_mode = WAL");
  const std::string sync = std::string("PRAGMA synchronous = ") + synchronous;
  Exec(sync.c_str());
  Exec(
      "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY, deleted INTEGER NOT NULL, "
      "kind INTEGER NOT NULL, name TEXT NOT NULL, time1 REAL NOT NULL, time2 REAL NOT NULL)");
  // Serves the lookup by key and also makes an insert of a second record with the same key fail.
  Exec("CREATE UNIQUE INDEX IF NOT EXISTS records_key ON records(kind, name, time1)");
  // Preparing resolves table and column names, so these statements must come after the table is
  // created.
  find = Prepare("SELECT id FROM records WHERE kind = ?1 AND name = ?2 AND time1 = ?3");
  // Parameters 1 to 3 are the key in the same order as in the find statement, which lets BindKey
  // serve both.
  insert =
      Prepare("INSERT INTO records(deleted, kind, name, time1, time2) VALUES(0, ?1, ?2, ?3, ?4)");
  get = Prepare("SELECT kind, name, time1, time2 FROM records WHERE id = ?1");
  list = Prepare("SELECT id FROM records WHERE deleted = 0 ORDER BY id");
  all = Prepare("SELECT id, deleted, kind, name, time1, time2 FROM records ORDER BY id");
  count = Prepare("SELECT count(*) FROM records");
  begin = Prepare("BEGIN IMMEDIATE");
  commit = Prepare("COMMIT");
}

PeerDatabase::~PeerDatabase() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones. Finalizing or closing null does nothing, so this also works after a failed open.
  for (sqlite3_stmt* s : {find, insert, get, list, all, count, begin, commit}) sqlite3_finalize(s);
  sqlite3_close(db);
}

void PeerDatabase::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "peer: %s: %s\n", sql, error != nullptr ? error : "?");
    sqlite3_free(error);
  }
}

sqlite3_stmt* PeerDatabase::Prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  // The persistent flag tells SQLite that the statement will be kept and reused for long. On an
  // error s stays null.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "peer: %s: %s\n", sql, sqlite3_errmsg(db));
  }
  return s;
}

namespace {

int StepDone(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  // The reset ends the statement at once, so that it can be bound and run again.
  sqlite3_reset(s);
  return rc;
}

void BindKey(sqlite3_stmt* s, int32_t kind, std::u16string_view name, DATE time1) {
  sqlite3_bind_int(s, 1, kind);
  // The length is in bytes: 16 characters give 32. SQLITE_STATIC makes no copy, so the name must
  // stay alive until the statement has been stepped.
  sqlite3_bind_text16(s, 2, name.data(), static_cast<int>(name.size() * 2), SQLITE_STATIC);
  sqlite3_bind_double(s, 3, time1);
}

std::u16string_view Text16(sqlite3_stmt* s, int column) {
  // The text must be fetched before its length, since the fetch may convert it to UTF-16. The view
  // points into SQLite's memory and ends with the next step or reset, so callers copy it first.
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s, column));
  const int bytes = sqlite3_column_bytes16(s, column);
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, bytes / 2);
}

}  // namespace

void PeerDatabase::Begin() {
  if (StepDone(begin) != SQLITE_DONE) std::fprintf(stderr, "peer: BEGIN: %s\n", sqlite3_errmsg(db));
}

void PeerDatabase::Commit() {
  if (StepDone(commit) != SQLITE_DONE)
    std::fprintf(stderr, "peer: COMMIT: %s\n", sqlite3_errmsg(db));
}

uint64_t PeerDatabase::Find(int32_t kind, std::u16string_view name, DATE time1) {
  BindKey(find, kind, name, time1);
  uint64_t id = 0;
  // Inserts let SQLite choose the identifier, which starts at 1 in an empty table, so 0 is free to
  // mean absent.
  if (sqlite3_step(find) == SQLITE_ROW) id = static_cast<uint64_t>(sqlite3_column_int64(find, 0));
  sqlite3_reset(find);
  return id;
}

uint64_t PeerDatabase::FindOrAdd(int32_t kind, std::u16string_view name, DATE time1, DATE time2) {
  // time2 is not part of the key: a record that is found keeps its stored time2 and the argument
  // is ignored.
  if (const uint64_t id = Find(kind, name, time1); id != 0) return id;
  BindKey(insert, kind, name, time1);
  sqlite3_bind_double(insert, 4, time2);
  if (StepDone(insert) != SQLITE_DONE) return 0;
  // The last row id is kept per connection, so an insert by another process cannot change it in
  // between.
  return static_cast<uint64_t>(sqlite3_last_insert_rowid(db));
}

bool PeerDatabase::Get(uint64_t id, int32_t* kind, std::u16string* name, DATE* time1, DATE* time2) {
  sqlite3_bind_int64(get, 1, static_cast<sqlite3_int64>(id));
  // The outputs are left untouched when no row is found.
  const bool found = sqlite3_step(get) == SQLITE_ROW;
  if (found) {
    *kind = sqlite3_column_int(get, 0);
    name->assign(Text16(get, 1));
    *time1 = sqlite3_column_double(get, 2);
    *time2 = sqlite3_column_double(get, 3);
  }
  sqlite3_reset(get);
  return found;
}

void PeerDatabase::ListIds(std::vector<uint64_t>& ids) {
  ids.clear();
  while (sqlite3_step(list) == SQLITE_ROW) {
    ids.push_back(static_cast<uint64_t>(sqlite3_column_int64(list, 0)));
  }
  sqlite3_reset(list);
}

void PeerDatabase::ReadAll(std::vector<kiv::UidRecord>& records) {
  // Unlike ListIds, this also returns the records marked deleted.
  records.clear();
  while (sqlite3_step(all) == SQLITE_ROW) {
    kiv::UidRecord r;
    r.id = static_cast<uint64_t>(sqlite3_column_int64(all, 0));
    r.deleted = sqlite3_column_int(all, 1) != 0;
    r.kind = sqlite3_column_int(all, 2);
    r.name.assign(Text16(all, 3));
    r.time1 = sqlite3_column_double(all, 4);
    r.time2 = sqlite3_column_double(all, 5);
    records.push_back(std::move(r));
  }
  sqlite3_reset(all);
}

uint64_t PeerDatabase::Count() {
  uint64_t n = 0;
  if (sqlite3_step(count) == SQLITE_ROW) n = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
  sqlite3_reset(count);
  return n;
}

void FillPeerName(int64_t i, char16_t (&name)[16]) {
  const char16_t prefix[] = u"record-";
  for (int pos = 0; pos < 7; ++pos) name[pos] = prefix[pos];
  // Fills nine digits from the right: 123 gives record-000000123. Names are distinct for 0 to
  // 999,999,999 only, as higher digits are dropped. No terminator is written.
  for (int pos = 15; pos >= 7; --pos, i /= 10) name[pos] = static_cast<char16_t>(u'0' + i % 10);
}

std::u16string PeerName(int64_t i) {
  char16_t name[16];
  FillPeerName(i, name);
  return std::u16string(name, 16);
}

std::string PeerDirectory() {
  // An empty variable counts as unset. Creating a directory that exists is no error, while a real
  // failure throws.
  const char* root = std::getenv("KIV_PLATFORM_ROOT");
  std::filesystem::path dir = root != nullptr && *root != '\0'
                                  ? std::filesystem::path(root)
                                  : std::filesystem::temp_directory_path();
  dir /= "kiv-peer";
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace kivbench
