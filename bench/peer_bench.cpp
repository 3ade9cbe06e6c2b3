// The store beside the peer database (bench/peer_sqlite.h) doing the same work in one run.
// Each twin times both sides and reports them with their ratio as counters:
//   store_* and sqlite_* (nanoseconds per operation or milliseconds in all), and
//   sqlite_over_store: how many times longer the peer took.
// Run: ./kiv.sh bench --benchmark_filter=Peer
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_sqlite.h"
#include "bench/store_files.h"
#include "bench/two_process.h"
#include "benchmark/benchmark.h"
#include "persistence/body_parse.h"
#include "persistence/data_mgr.h"
#include "persistence/record_line.h"
#include "store/uid_store.h"

namespace {

using kivbench::PeerDatabase;
using kivbench::PeerKind;
using kivbench::PeerName;
using kivbench::PeerTime;

constexpr int64_t kRecords = 1'000'000;
constexpr int64_t kQueries = 200'000;

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Both sides' figures and their ratio. perOperation: nanoseconds per operation, else ms.
void Report(benchmark::State& state, const char* what, double storeSeconds, double peerSeconds,
            double operations) {
  const double scale = operations > 0 ? 1e9 / operations : 1e3;
  const std::string unit = operations > 0 ? "_ns" : "_ms";
  state.counters[std::string("store_") + what + unit] = storeSeconds * scale;
  state.counters[std::string("sqlite_") + what + unit] = peerSeconds * scale;
  state.counters["sqlite_over_store"] = peerSeconds / storeSeconds;
}

std::vector<std::u16string> Names() {
  std::vector<std::u16string> names;
  names.reserve(kRecords);
  for (int64_t i = 0; i < kRecords; ++i) names.push_back(PeerName(i));
  return names;
}

// A random order of kQueries indices of the 1,000,000 records (fixed seed).
const std::vector<int64_t>& RandomOrder() {
  static const std::vector<int64_t> order = [] {
    std::vector<int64_t> all(kRecords);
    for (int64_t i = 0; i < kRecords; ++i) all[i] = i;
    uint64_t s = 14;
    for (int64_t i = kRecords - 1; i > 0; --i) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      std::swap(all[i], all[static_cast<int64_t>((s >> 33) % static_cast<uint64_t>(i + 1))]);
    }
    all.resize(kQueries);
    return all;
  }();
  return order;
}

std::string PeerPath(const char* name) { return kivbench::PeerDirectory() + "/" + name; }

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// The 1,000,000-record store and peer database that the lookups share.
kiv::CUidStore& FullStore() {
  static kiv::CUidStore* store = [] {
    auto* s = new kiv::CUidStore;
    uint64_t id = 0;
    for (int64_t i = 0; i < kRecords; ++i)
      s->AddUid(PeerKind(i), PeerName(i), PeerTime(i), PeerTime(i), &id);
    return s;
  }();
  return *store;
}

const std::string& FullPeerPath() {
  static const std::string path = [] {
    const std::string p = PeerPath("full.db");
    RemoveDatabase(p);
    PeerDatabase db(p, "FULL");
    db.Begin();
    for (int64_t i = 0; i < kRecords; ++i)
      db.FindOrAdd(PeerKind(i), PeerName(i), PeerTime(i), PeerTime(i));
    db.Commit();
    return p;
  }();
  return path;
}

PeerDatabase& FullPeer() {
  static PeerDatabase* db = new PeerDatabase(FullPeerPath(), "FULL");
  return *db;
}

// 1,000,000 distinct adds: a lone store instance against one peer transaction of find-or-add.
void BM_PeerAdds(benchmark::State& state) {
  const std::vector<std::u16string> names = Names();
  const std::string path = PeerPath("adds.db");
  for (auto _ : state) {
    auto store = std::make_unique<kiv::CUidStore>();
    auto t0 = std::chrono::steady_clock::now();
    uint64_t id = 0;
    for (int64_t i = 0; i < kRecords; ++i)
      store->AddUid(PeerKind(i), names[i], PeerTime(i), PeerTime(i), &id);
    const double storeSeconds = Seconds(t0);
    benchmark::DoNotOptimize(id);
    store.reset();

    RemoveDatabase(path);
    t0 = std::chrono::steady_clock::now();
    {
      PeerDatabase db(path, "FULL");
      db.Begin();
      for (int64_t i = 0; i < kRecords; ++i)
        id = db.FindOrAdd(PeerKind(i), names[i], PeerTime(i), PeerTime(i));
      db.Commit();
    }
    const double peerSeconds = Seconds(t0);
    if (id != static_cast<uint64_t>(kRecords)) state.SkipWithError("peer lost an add");
    Report(state, "add", storeSeconds, peerSeconds, static_cast<double>(kRecords));
  }
  RemoveDatabase(path);
}
BENCHMARK(BM_PeerAdds)->Unit(benchmark::kMillisecond)->Iterations(1);

// Key lookups in random order in a 1,000,000-record table.
void BM_PeerFindByKey(benchmark::State& state) {
  kiv::CUidStore& store = FullStore();
  PeerDatabase& db = FullPeer();
  const std::vector<int64_t>& order = RandomOrder();
  for (auto _ : state) {
    // The client's name is its own text, made per query (in its cache) for both sides.
    uint64_t sum = 0, id = 0;
    char16_t name[16];
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i : order) {
      kivbench::FillPeerName(i, name);
      store.FindUid(PeerKind(i), std::u16string_view(name, 16), PeerTime(i), &id);
      sum += id;
    }
    const double storeSeconds = Seconds(t0);
    uint64_t peerSum = 0;
    t0 = std::chrono::steady_clock::now();
    for (int64_t i : order) {
      kivbench::FillPeerName(i, name);
      peerSum += db.Find(PeerKind(i), std::u16string_view(name, 16), PeerTime(i));
    }
    const double peerSeconds = Seconds(t0);
    if (sum != peerSum) state.SkipWithError("the two found different records");
    Report(state, "find", storeSeconds, peerSeconds, static_cast<double>(order.size()));
  }
}
BENCHMARK(BM_PeerFindByKey)->Unit(benchmark::kMillisecond)->Iterations(3);

// Identifier lookups in random order, the name copied out.
void BM_PeerGetById(benchmark::State& state) {
  kiv::CUidStore& store = FullStore();
  PeerDatabase& db = FullPeer();
  const std::vector<int64_t>& order = RandomOrder();
  for (auto _ : state) {
    int32_t kind = 0;
    DATE t1 = 0, t2 = 0;
    size_t chars = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i : order) {
      std::u16string name;
      store.GetUidInfo(static_cast<uint64_t>(i) + 1, &kind, &name, &t1, &t2);
      chars += name.size();
    }
    const double storeSeconds = Seconds(t0);
    size_t peerChars = 0;
    t0 = std::chrono::steady_clock::now();
    for (int64_t i : order) {
      std::u16string name;
      db.Get(static_cast<uint64_t>(i) + 1, &kind, &name, &t1, &t2);
      peerChars += name.size();
    }
    const double peerSeconds = Seconds(t0);
    if (chars != peerChars) state.SkipWithError("the two read different names");
    Report(state, "get", storeSeconds, peerSeconds, static_cast<double>(order.size()));
  }
}
BENCHMARK(BM_PeerGetById)->Unit(benchmark::kMillisecond)->Iterations(3);

// The identifiers of all 1,000,000 live records.
void BM_PeerListIds(benchmark::State& state) {
  kiv::CUidStore& store = FullStore();
  PeerDatabase& db = FullPeer();
  for (auto _ : state) {
    std::vector<uint64_t> ids;
    auto t0 = std::chrono::steady_clock::now();
    store.GetUidList(&ids);
    const double storeSeconds = Seconds(t0);
    std::vector<uint64_t> peerIds;
    t0 = std::chrono::steady_clock::now();
    db.ListIds(peerIds);
    const double peerSeconds = Seconds(t0);
    if (ids != peerIds) state.SkipWithError("the two listed different identifiers");
    Report(state, "list", storeSeconds, peerSeconds, 0);
  }
}
BENCHMARK(BM_PeerListIds)->Unit(benchmark::kMillisecond)->Iterations(3);

// The data file's body of the 1,000,000 records, as a save writes it.
const std::u16string& FullBody() {
  static const std::u16string body = [] {
    std::u16string text;
    text.reserve(static_cast<size_t>(kRecords) * 110);
    kiv::UidRecord r;
    for (int64_t i = 0; i < kRecords; ++i) {
      r.id = static_cast<uint64_t>(i) + 1;
      r.kind = PeerKind(i);
      r.name = PeerName(i);
      r.time1 = r.time2 = PeerTime(i);
      kiv::WriteRecordLine(r, text);
    }
    return text;
  }();
  return body;
}

// The store's side of a new process's first operation, without the file: the body parsed line
// by line (ReadRecordLine over SplitLines) or by ParseBody on `threads` threads, appended to a
// table. The load itself (file, lock, counters) adds to this.
double StoreParseAndAppend(unsigned threads) {
  const std::u16string& body = FullBody();
  const auto t0 = std::chrono::steady_clock::now();
  kiv::CUidRecordTable table;
  {
    plat::CriticalSectionLock lock(table.tableLock);
    table.ReserveRecords(static_cast<size_t>(kRecords));
    if (threads == 0) {
      for (std::u16string_view line : kiv::SplitLines(body))
        table.AppendRecord(kiv::ReadRecordLine(line));
    } else {
      kiv::ParseBody(body, kiv::BodyParse{threads}, [&](std::vector<kiv::UidRecord>& records) {
        for (kiv::UidRecord& r : records) table.AppendRecord(std::move(r));
        return S_OK;
      });
    }
  }
  const double seconds = Seconds(t0);
  if (table.Count() != static_cast<size_t>(kRecords)) return -1.0;
  return seconds;
}

// The store's side of the first operation without the file, for the breakdown of the load: the
// body parsed and appended to a table. range(0): 0 parses line by line, n > 0 through ParseBody
// on n threads.
void BM_BodyParseAppend(benchmark::State& state) {
  FullBody();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    const double seconds = StoreParseAndAppend(threads);
    if (seconds < 0) state.SkipWithError("the parse lost records");
    state.counters["store_parse_append_ms"] = seconds * 1e3;
  }
}
BENCHMARK(BM_BodyParseAppend)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1)->Arg(4);

// The store's data folder holding the 1,000,000 records of FullPeerPath's database.
const std::u16string& FullStoreFolder() {
  static const std::u16string folder = [] {
    return kivbench::WriteStoreFolder(u"peer-full", kRecords) ? kivbench::StoreFolder(u"peer-full")
                                                               : std::u16string();
  }();
  return folder;
}

// A new process's first operation on 1,000,000 records, a key query with the client's own
// time (PeerTime, days + seconds / 86400; the store keeps its millisecond). The store: a new
// data manager, whose first operation loads the data file (on up to 4 threads: run the program on
// as many cores to see them). The peer: open plus the query, and open plus reading every
// record into memory (what the store's design does); sqlite_over_store compares the latter.
void BM_PeerFirstOperation(benchmark::State& state) {
  const std::string& path = FullPeerPath();
  const std::u16string& folder = FullStoreFolder();
  if (folder.empty()) {
    state.SkipWithError("cannot write the store's data file");
    return;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto store = std::make_unique<kiv::CKivUidTsbDataMgr>(folder);
    uint64_t id = 0;
    const HRESULT hr = store->FindUid(PeerKind(4242), PeerName(4242), PeerTime(4242), &id);
    const double storeSeconds = Seconds(t0);
    const uint64_t count = store->GetUidCount();
    if (hr != S_OK || id != 4243 || count != static_cast<uint64_t>(kRecords)) {
      const std::string error = "store's first query failed: " + std::to_string(hr) + " id " +
                                std::to_string(id) + " of " + std::to_string(count) + " records";
      state.SkipWithError(error.c_str());
    }
    store.reset();  // the instance's end is not part of the first operation

    t0 = std::chrono::steady_clock::now();
    id = 0;
    {
      PeerDatabase db(path, "FULL");
      id = db.Find(PeerKind(4242), PeerName(4242), PeerTime(4242));
    }
    const double openSeconds = Seconds(t0);
    if (id != 4243) state.SkipWithError("peer's first query failed");

    t0 = std::chrono::steady_clock::now();
    std::vector<kiv::UidRecord> records;
    {
      PeerDatabase db(path, "FULL");
      records.reserve(static_cast<size_t>(kRecords));
      db.ReadAll(records);
    }
    const double readAllSeconds = Seconds(t0);
    if (records.size() != static_cast<size_t>(kRecords)) state.SkipWithError("peer read too few");

    state.counters["store_load_first_query_ms"] = storeSeconds * 1e3;
    state.counters["sqlite_open_first_query_ms"] = openSeconds * 1e3;
    state.counters["sqlite_read_all_ms"] = readAllSeconds * 1e3;
    state.counters["sqlite_over_store"] = readAllSeconds / storeSeconds;
    state.counters["sqlite_open_over_store"] = openSeconds / storeSeconds;
  }
}
BENCHMARK(BM_PeerFirstOperation)->Unit(benchmark::kMillisecond)->Iterations(1);

// The body parse alone, on range(0) threads (run it on as many cores: ./kiv.sh bench pins one).
void BM_BodyParse(benchmark::State& state) {
  const std::u16string& body = FullBody();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    size_t n = 0;
    kiv::ParseBody(body, kiv::BodyParse{threads}, [&](std::vector<kiv::UidRecord>& records) {
      n += records.size();
      return S_OK;
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BodyParse)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

// Two processes (kiv_peer_child) of one side adding `changes` records each to one shared table
// of `records` records; changes per second over the time both ran, or a negative number when a
// child failed or a change is missing.
double TwoProcessRate(const kivbench::TwoProcessSide& side, int64_t records, int64_t changes) {
  const std::string path = PeerPath((std::string(side.name) + "-two").c_str());
  if (!side.prepare(path, records)) return -1.0;
  const long long start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          300'000'000;  // both children are waiting by then
  std::atomic<int> failures{0};
  std::string outputs[2];
  std::thread children[2];
  for (int c = 0; c < 2; ++c) {
    outputs[c] = path + ".child" + std::to_string(c);
    const std::string command = std::string(KIV_PEER_CHILD) + " " + side.name + " '" + path + "' " +
                                std::to_string(records) + " " +
                                std::to_string(500'000'000 + c * 10'000'000) + " " +
                                std::to_string(changes) + " " + std::to_string(start) + " > '" +
                                outputs[c] + "'";
    children[c] = std::thread([command, &failures] {
      if (std::system(command.c_str()) != 0) ++failures;
    });
  }
  for (std::thread& t : children) t.join();
  long long first = 0, last = 0;
  for (int c = 0; c < 2; ++c) {
    std::ifstream in(outputs[c]);
    long long began = 0, ended = 0;
    in >> began >> ended;
    first = c == 0 ? began : std::min(first, began);
    last = c == 0 ? ended : std::max(last, ended);
    std::filesystem::remove(outputs[c]);
  }
  const bool complete = side.count(path) == static_cast<uint64_t>(records + 2 * changes);
  side.remove(path);
  if (failures != 0 || !complete || last <= first) return -1.0;
  return static_cast<double>(2 * changes) / (static_cast<double>(last - first) / 1e9);
}

// Every side of bench/two_process.cpp on the same table size, in one iteration: each side's
// changes per second, its ratio to the peer's, and the store's ratio to the file protocol's
// floor (the side "floor": the store's file operations of a change without the store).
void BM_PeerTwoProcessChanges(benchmark::State& state) {
  const int64_t records = state.range(0);
  const int64_t changes = state.range(1);
  for (auto _ : state) {
    double peerRate = 0.0;
    for (const kivbench::TwoProcessSide& side : kivbench::TwoProcessSides()) {
      const double rate = TwoProcessRate(side, records, changes);
      if (rate < 0) {
        state.SkipWithError(
            (std::string(side.name) + ": a child failed or a change is missing").c_str());
        return;
      }
      const std::string name = side.name;
      state.counters[name + "_changes_per_s"] = rate;
      if (name == "sqlite") peerRate = rate;
    }
    for (const kivbench::TwoProcessSide& side : kivbench::TwoProcessSides()) {
      const std::string name = side.name;
      if (name != "sqlite" && peerRate > 0) {
        state.counters[name + "_over_sqlite"] = state.counters[name + "_changes_per_s"] / peerRate;
      }
    }
    // The store's rate against the file protocol's own floor: what is left is the store's.
    state.counters["store_over_floor"] =
        state.counters["store_changes_per_s"] / state.counters["floor_changes_per_s"];
  }
}
BENCHMARK(BM_PeerTwoProcessChanges)
    ->Args({10'000, 300})
    ->Args({100'000, 300})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
