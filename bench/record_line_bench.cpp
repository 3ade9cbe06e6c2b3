// The data file's lines and the date-time text: records with 16-character names and both
// times set. Run: ./kiv.sh bench --benchmark_filter='RecordLine|XmlDateTime|FileTime'
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "datetime/file_time.h"
#include "datetime/xml_date_time.h"
#include "persistence/record_line.h"

namespace {

// Measures four costs of keeping records as text: writing record lines, splitting and reading them
// back, formatting and parsing one date-time, and turning a client's time into the one the file
// keeps. RecordOf derives a whole record from its index, so the two line benchmarks get the same
// input on every run. Input is built before the timed loops, and results go to DoNotOptimize so
// that the compiler can't drop the work.
kiv::UidRecord RecordOf(int i) {
  kiv::UidRecord r;
  r.id = static_cast<uint64_t>(i) + 1;
  r.kind = i % 16;
  r.deleted = i % 10 == 0;
  std::u16string name = u"record-000000000";
  // Writes nine decimal digits over positions 15 down to 7, lowest first: index 123 gives
  // "record-000000123".
  for (int pos = 15, v = i; pos >= 7; --pos, v /= 10) name[pos] = static_cast<char16_t>(u'0' + v % 10);
  r.name = name;
  // Successive records lie one second apart here, with 0.123 s added so that the time isn't a
  // whole second.
  r.time1 = 45000.0 + i / 86400.0 + 0.123 / 86400.0;
  // A step of 1/3600 day is 24 seconds.
  r.time2 = 45000.5 + i / 3600.0;
  return r;
}

void BM_RecordLineWrite(benchmark::State& state) {
  std::vector<kiv::UidRecord> records;
  for (int i = 0; i < 1000; ++i) records.push_back(RecordOf(i));
  std::u16string text;
  text.reserve(1000 * 120);
  for (auto _ : state) {
    // Clearing keeps the capacity, so later rounds don't pay for growing the text again.
    text.clear();
    for (const kiv::UidRecord& r : records) kiv::WriteRecordLine(r, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_RecordLineWrite);

void BM_RecordLineSplitAndRead(benchmark::State& state) {
  constexpr int kLines = 1'000'000;
  std::u16string body;
  body.reserve(static_cast<size_t>(kLines) * 110);
  for (int i = 0; i < kLines; ++i) kiv::WriteRecordLine(RecordOf(i), body);
  for (auto _ : state) {
    // The lines are views into body, which must stay alive and unchanged while they are read.
    const std::vector<std::u16string_view> lines = kiv::SplitLines(body);
    uint64_t sum = 0;
    for (std::u16string_view line : lines) sum += kiv::ReadRecordLine(line).id;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_RecordLineSplitAndRead)->Unit(benchmark::kMillisecond);

void BM_XmlDateTimeFormat(benchmark::State& state) {
  kiv::CXmlDateTime t;
  // The same instant as the text in BM_XmlDateTimeParse: day 41035 is 2012-05-06, and the fraction
  // is 07:08:09 plus a quarter second.
  t.SetDate(41035.297326388885 + 0.25 / 86400.0, false);
  std::u16string out;
  out.reserve(32);
  for (auto _ : state) {
    t.Format(out, false, true, true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_XmlDateTimeFormat);

void BM_XmlDateTimeParse(benchmark::State& state) {
  const std::u16string text = u"2012-05-06T07:08:09.250Z";
  kiv::CXmlDateTime t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Parse(std::u16string_view(text), false));
    benchmark::DoNotOptimize(t.Date());
  }
}
BENCHMARK(BM_XmlDateTimeParse);

// The time the data file keeps for a client's DATE, as AddUid and FindUid compute it for their
// time arguments: 1,000 different times of the kind clients make (days + seconds / 86400).
void BM_FileTime(benchmark::State& state) {
  std::vector<DATE> times;
  // A step of 7919 seconds (2:11:59) varies both day and time of day; the last time falls about
  // 91.6 days after the first.
  for (int i = 0; i < 1000; ++i) times.push_back(45000.0 + i * 7919 / 86400.0 + 0.123 / 86400.0);
  for (auto _ : state) {
    for (DATE t : times) {
      DATE kept = 0.0;
      benchmark::DoNotOptimize(kiv::FileTime(t, kept));
      benchmark::DoNotOptimize(kept);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FileTime);

}  // namespace
