// The data manager: a load and a whole-file save of 1,000,000 records, adds of a lone instance,
// and changes of two live instances, each saved and announced before it returns.
// Run: sh cmake/posix-run.sh taskset -c 0 build/linux/bench/kiv_bench --benchmark_filter=DataMgr
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/peer_sqlite.h"
#include "bench/store_files.h"
#include "benchmark/benchmark.h"
#include "persistence/data_mgr.h"
#include "persistence/record_line.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/text.h"

namespace {

constexpr DATE kTime = 45000.25;

std::u16string NameOf(int i) {
  std::u16string name = u"record-000000000";
  for (int pos = 15; pos >= 7; --pos, i /= 10) name[pos] = static_cast<char16_t>(u'0' + i % 10);
  return name;
}

// A data folder of its own holding `count` records (16-character names, both times).
std::u16string FolderWith(const char16_t* leaf, int count) {
  plat::CreateDirectoryW(u"C:\\bench", nullptr);
  const std::u16string folder = std::u16string(u"C:\\bench\\") + leaf + u"\\";
  plat::CreateDirectoryW(folder.c_str(), nullptr);
  std::u16string body;
  for (int i = 0; i < count; ++i) {
    kiv::UidRecord r;
    r.id = static_cast<uint64_t>(i) + 1;
    r.kind = 1;
    r.name.assign(NameOf(i));
    r.time1 = kTime + i / 86400.0;
    r.time2 = kTime;
    kiv::WriteRecordLine(r, body);
  }
  const std::u16string path = folder + u"UidTsb.dat";
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  plat::WriteFile(h, "\xFF\xFE", 2, &written, nullptr);
  plat::WriteFile(h, body.data(), static_cast<DWORD>(body.size() * 2), &written, nullptr);
  plat::CloseHandle(h);
  return folder;
}

// A new instance's first operation: the load of the whole file.
void BM_DataMgrLoadMillion(benchmark::State& state) {
  const std::u16string folder = FolderWith(u"load", 1'000'000);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<kiv::CKivUidTsbDataMgr>(folder);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->GetUidCount());
    state.PauseTiming();
    store.reset();  // the instance's end is not part of the load
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DataMgrLoadMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peak memory of a new process loading 1,000,000 records (kiv_load_peak, bench/load_peak.cpp):
// the process's high-water mark of resident memory beside the heap the loaded table holds.
// peak_during_load_mb: the peak's growth over the process's peak before the load.
void BM_DataMgrLoadPeakMemory(benchmark::State& state) {
  if (!kivbench::WriteStoreFolder(u"peak", 1'000'000)) {
    state.SkipWithError("cannot write the data file");
    return;
  }
  const std::u16string folder = kivbench::StoreFolder(u"peak");
  const std::string output = kivbench::PeerDirectory() + "/load_peak.out";
  const std::string command = std::string(KIV_LOAD_PEAK) + " '" +
                              std::string(folder.begin(), folder.end()) + "' > '" + output + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("kiv_load_peak failed");
      break;
    }
    std::ifstream in(output);
    long before = 0, after = 0;
    unsigned long long heap = 0, records = 0;
    in >> before >> after >> heap >> records;
    if (records != 1'000'000) state.SkipWithError("the load lost records");
    const double table = static_cast<double>(heap) / 1e6;
    const double during = static_cast<double>(after - before) / 1e3;
    state.counters["peak_rss_mb"] = static_cast<double>(after) / 1e3;
    state.counters["peak_during_load_mb"] = during;
    state.counters["table_heap_mb"] = table;
    state.counters["beside_table_mb"] = during - table;
  }
  std::filesystem::remove(output);
  kivbench::RemoveStoreFiles(u"peak");
}
BENCHMARK(BM_DataMgrLoadPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A whole-file save of 1,000,000 records (one deleted record ends any append run), its flush
// and rotation included.
void BM_DataMgrSaveMillion(benchmark::State& state) {
  const std::u16string folder = FolderWith(u"save", 1'000'000);
  kiv::CKivUidTsbDataMgr store(folder);
  benchmark::DoNotOptimize(store.GetUidCount());
  int32_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    store.SetUidState(static_cast<uint64_t>(next), 1, 1);  // alone: unsaved
    ++next;
    state.ResumeTiming();
    if (FAILED(store.Flush())) state.SkipWithError("Flush failed");
  }
}
BENCHMARK(BM_DataMgrSaveMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// AddUid of a lone instance: the save is deferred, so a call costs the table's work only.
void BM_DataMgrAddUidLone(benchmark::State& state) {
  const std::u16string folder = FolderWith(u"add", 0);
  auto store = std::make_unique<kiv::CKivUidTsbDataMgr>(folder);
  int i = 0;
  uint64_t id = 0;
  for (auto _ : state) store->AddUid(1, NameOf(i++), kTime, kTime, &id);
  benchmark::DoNotOptimize(id);
}
BENCHMARK(BM_DataMgrAddUidLone)->Iterations(200'000);

// Two live instances over 10,000 records, changing in turn: every change takes the save mutex
// from the other instance, checks the file, saves it and announces it before it returns.
void BM_DataMgrTwoInstancesChange(benchmark::State& state) {
  const std::u16string folder = FolderWith(u"two", 10'000);
  kiv::CKivUidTsbDataMgr a(folder);
  kiv::CKivUidTsbDataMgr b(folder);
  a.GetUidCount();
  b.GetUidCount();
  int i = 0;
  for (auto _ : state) {
    kiv::CKivUidTsbDataMgr& s = (i % 2 == 0) ? a : b;
    if (FAILED(s.SetUidState(static_cast<uint64_t>(i % 10'000) + 1, 1, (i / 10'000) % 2 == 0 ? 1 : 0))) {
      state.SkipWithError("change failed");
    }
    ++i;
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataMgrTwoInstancesChange)->Unit(benchmark::kMillisecond)->Iterations(400)->UseRealTime();

}  // namespace
