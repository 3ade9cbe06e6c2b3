// Record store: adds, key and identifier lookups, and memory per record.
// Run: build/linux/bench/kiv_bench --benchmark_filter=Store
#include <malloc.h>

#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "store/uid_store.h"

namespace {

constexpr int kRecords = 1'000'000;

// 16-character names, distinct per index.
void FillName(int i, char16_t* name) {
  const char16_t prefix[] = u"record-";
  for (int pos = 0; pos < 7; ++pos) name[pos] = prefix[pos];
  for (int pos = 15; pos >= 7; --pos, i /= 10) name[pos] = static_cast<char16_t>(u'0' + i % 10);
}

std::u16string NameOf(int i) {
  std::u16string name(16, u' ');
  FillName(i, name.data());
  return name;
}

DATE TimeOf(int i) { return 45000.0 + i / 86400.0; }

std::vector<std::u16string> Names() {
  std::vector<std::u16string> names;
  names.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) names.push_back(NameOf(i));
  return names;
}

void BM_StoreAddUidDistinct(benchmark::State& state) {
  const std::vector<std::u16string> names = Names();
  for (auto _ : state) {
    kiv::CUidStore store;
    uint64_t id = 0;
    for (int i = 0; i < kRecords; ++i) {
      store.AddUid(i % 16, names[i], TimeOf(i), TimeOf(i), &id);
    }
    benchmark::DoNotOptimize(id);
    state.PauseTiming();
    {
      kiv::CUidStore().ClearTable();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["ns_per_add"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRecords,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StoreAddUidDistinct)->Unit(benchmark::kMillisecond)->Iterations(3);

kiv::CUidStore& FullStore() {
  static kiv::CUidStore* store = [] {
    auto* s = new kiv::CUidStore;
    uint64_t id = 0;
    for (int i = 0; i < kRecords; ++i) s->AddUid(i % 16, NameOf(i), TimeOf(i), TimeOf(i), &id);
    return s;
  }();
  return *store;
}

// range(0): the step between successive queries. 7919 strides through the table, so each call
// meets memory that is not in any cache; 1 walks along it, as a client re-finding records in the
// order it added them would.
void BM_StoreFindUid(benchmark::State& state) {
  kiv::CUidStore& store = FullStore();
  const int step = static_cast<int>(state.range(0));
  uint64_t id = 0;
  int i = 0;
  for (auto _ : state) {
    // The client's name is its own text, already in its cache.
    char16_t name[16];
    FillName(i, name);
    store.FindUid(i % 16, std::u16string_view(name, 16), TimeOf(i), &id);
    benchmark::DoNotOptimize(id);
    i = (i + step) % kRecords;
  }
}
BENCHMARK(BM_StoreFindUid)->Arg(7919)->Arg(1);

void BM_StoreGetUidInfo(benchmark::State& state) {
  kiv::CUidStore& store = FullStore();
  int32_t kind = 0;
  std::u16string name;
  DATE t1 = 0, t2 = 0;
  uint64_t id = 1;
  for (auto _ : state) {
    std::u16string copy;  // a fresh name per call, as a client's new text would be
    store.GetUidInfo(id, &kind, &copy, &t1, &t2);
    benchmark::DoNotOptimize(copy.data());
    id = 1 + (id + 7919) % kRecords;
  }
}
BENCHMARK(BM_StoreGetUidInfo);

void BM_StoreMemoryPerRecord(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto* store = new kiv::CUidStore;
    uint64_t id = 0;
    for (int i = 0; i < kRecords; ++i) store->AddUid(i % 16, NameOf(i), TimeOf(i), TimeOf(i), &id);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    state.counters["heap_bytes_per_record"] =
        static_cast<double>(after - before) / kRecords;
    delete store;
  }
}
BENCHMARK(BM_StoreMemoryPerRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
