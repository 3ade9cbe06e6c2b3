// File calls of the platform layer: CopyFileW of a 20 MB file over an existing copy, as a save
// copies the data file before it appends to the copy.
// Run: sh cmake/posix-run.sh taskset -c 0 build/linux/bench/kiv_bench --benchmark_filter=FileCopy
#include <string>

#include "benchmark/benchmark.h"
#include "platform/file.h"
#include "platform/handle.h"

namespace {

void BM_FileCopy(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  plat::CreateDirectoryW(u"C:\\bench", nullptr);
  plat::CreateDirectoryW(u"C:\\bench\\copy", nullptr);
  const std::u16string from = u"C:\\bench\\copy\\from.dat", to = u"C:\\bench\\copy\\to.dat";
  HANDLE h = plat::CreateFileW(from.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string piece(1 << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 23);
  DWORD written = 0;
  for (size_t done = 0; done < bytes; done += piece.size()) {
    const size_t n = bytes - done < piece.size() ? bytes - done : piece.size();
    plat::WriteFile(h, piece.data(), static_cast<DWORD>(n), &written, nullptr);
  }
  plat::CloseHandle(h);
  for (auto _ : state) {
    if (!plat::CopyFileW(from.c_str(), to.c_str(), FALSE)) state.SkipWithError("CopyFileW failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  plat::DeleteFileW(from.c_str());
  plat::DeleteFileW(to.c_str());
}
BENCHMARK(BM_FileCopy)->Arg(20'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
