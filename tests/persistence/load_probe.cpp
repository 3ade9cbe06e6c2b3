// By-hand measurements of the data manager's loads (not run by ctest):
//   load_probe write FOLDER N          a lone instance adds N records and saves them
//   load_probe load FOLDER             a new instance's first operation; prints its time and
//                                      the process's peak and current resident memory
//   load_probe reload FOLDER CHANGES   two instances over FOLDER's file: A adds a record
//                                      (saved, one appended line), then B's next operation
//                                      reloads; prints the mean time of B's operation
// FOLDER is a Windows-form path ending with a backslash.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "persistence/data_mgr.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr DATE kTime = 45000.25;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string StatusLine(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return std::string(key) + " (not available)";
}

std::u16string Name(const char* prefix, long i) {
  return plat::Utf8ToUtf16(prefix + std::to_string(1000000000000 + i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string command = argv[1];
  const std::u16string folder = plat::Utf8ToUtf16(argv[2]);
  if (command == "write" && argc == 4) {
    kiv::CKivUidTsbDataMgr store(folder);
    const long n = std::atol(argv[3]);
    for (long i = 0; i < n; ++i) {
      uint64_t id = 0;
      if (FAILED(store.AddUid(1, Name("r", i), kTime, kTime + 1, &id))) return 1;
    }
    return FAILED(store.Flush()) ? 1 : 0;
  }
  if (command == "load") {
    const auto start = Clock::now();
    kiv::CKivUidTsbDataMgr store(folder);
    const uint64_t count = store.GetUidCount();
    std::printf("records %llu, first operation %.1f ms\n%s\n%s\n",
                static_cast<unsigned long long>(count), MsSince(start),
                StatusLine("VmHWM").c_str(), StatusLine("VmRSS").c_str());
    return 0;
  }
  if (command == "reload" && argc == 4) {
    kiv::CKivUidTsbDataMgr a(folder);
    kiv::CKivUidTsbDataMgr b(folder);
    const long changes = std::atol(argv[3]);
    std::printf("records %llu\n", static_cast<unsigned long long>(b.GetUidCount()));
    a.GetUidCount();
    double reloadMs = 0;
    const auto all = Clock::now();
    for (long i = 0; i < changes; ++i) {
      uint64_t id = 0;
      if (FAILED(a.AddUid(2, Name("c", i), kTime, kTime, &id))) return 1;
      // B's next operation after the notice reloads; wait for the notice like a client would.
      const auto start = Clock::now();
      uint64_t found = 0;
      while (b.FindUid(2, Name("c", i), kTime, &found) != S_OK) {
      }
      reloadMs += MsSince(start);
      if (found != id) return 2;
    }
    std::printf("%ld changes: B's reload %.3f ms per change; add + reload %.3f ms per change\n",
                changes, reloadMs / changes, MsSince(all) / changes);
    return 0;
  }
  return 100;
}
