// `kivuid import` of 100,000 lines into an empty store, the real program through the registered
// component, alone and beside another live instance (a `kivuid watch` started first, which has
// loaded the table and so counts as live: every change of the import is then saved before its
// call returns). The goal: beside the other instance within 3 times the time alone.
// A third variant has this process's own instance beside the import, reading (FindUid) in a
// loop: the longest and the 99th-percentile wait of one read tell how long the import held
// the other instances up (each read after a save also reloads the lines it added).
// Run (linux; the machine root of posix-run.sh holds the registry and the data folder):
//   sh cmake/posix-run.sh taskset -c 3 build/linux/bench/kiv_bench --benchmark_filter=Import
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <atomic>

#include "benchmark/benchmark.h"
#include "persistence/data_mgr.h"

extern char** environ;

namespace {

// Starts `args` with standard output and error thrown away; the process id, or -1.
pid_t Spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& args) { return Wait(Spawn(args)); }

std::string DataFolder() {
  const char* root = std::getenv("KIV_PLATFORM_ROOT");
  return std::string(root == nullptr ? "" : root) +
         "/drives/c/ProgramData/Tesqua Corporation/Pellamar/UID/";
}

// count lines as export writes them, every name and time1 its own; `tag` makes the names of
// one file differ from another's.
std::string WriteImportFile(int count, const char* tag = "record") {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("kiv_import_" + std::string(tag) + std::to_string(::getpid()) + ".tsv");
  std::ofstream out(path, std::ios::binary);
  out << "kind\tname\ttime1\ttime2\tstate\n";
  for (int i = 0; i < count; ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%d\t%s number %d\t2026-01-%02dT10:%02d:%02d.000Z\t2026-02-01T00:00:00.000Z\tlive\n",
                  i % 7, tag, i, 1 + i % 28, (i / 60) % 60, i % 60);
    out << line;
  }
  return path;
}

// Reads through an instance of this process until told to stop; the wait of every read, in ms.
std::vector<double> ReadWhile(std::atomic<bool>& stop, std::atomic<bool>& ready) {
  std::vector<double> waits;
  kiv::CKivUidTsbDataMgr store;
  uint64_t id = 0;
  store.FindUid(1, u"record number 1", 45000.0, &id);  // loaded: a live instance
  ready = true;
  while (!stop) {
    const auto start = std::chrono::steady_clock::now();
    store.FindUid(1, u"record number 1", 45000.0, &id);
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return waits;
}

// range(0): lines; range(1): 1 when a `kivuid watch` is live beside the import, 2 when an
// instance of this process reads beside it, 3 when a second import of as many other lines
// runs at the same time (the time is then until both have ended).
void BM_ImportBesideAnotherInstance(benchmark::State& state) {
  if (std::getenv("KIV_PLATFORM_ROOT") == nullptr) {
    state.SkipWithError("run through cmake/posix-run.sh (a private machine root)");
    return;
  }
  const std::string kivuid = KIV_KIVUID;
  if (Run({kivuid, "register", KIV_SERVER_LIBRARY}) != 0) {
    state.SkipWithError("kivuid register failed");
    return;
  }
  const int lines = static_cast<int>(state.range(0));
  const bool beside = state.range(1) == 1;
  const bool reader = state.range(1) == 2;
  const bool twoImports = state.range(1) == 3;
  const std::string second = twoImports ? WriteImportFile(lines, "other") : std::string();
  std::vector<double> waits;
  const std::string input = WriteImportFile(lines);
  for (auto _ : state) {
    for (const char* name : {"UidTsb.dat", "UidTsb.dat.bak", "UidTsb.dat.new"}) {
      std::filesystem::remove(DataFolder() + name);
    }
    pid_t watch = -1;
    if (beside) {
      watch = Spawn({kivuid, "watch", "--interval", "1000"});
      // Its first round loads the (empty) table: from then on it is a live instance.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::atomic<bool> stop{false}, ready{false};
    std::vector<double> read;
    std::thread reading;
    if (reader) {
      reading = std::thread([&] { read = ReadWhile(stop, ready); });
      while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t other = twoImports ? Spawn({kivuid, "import", second}) : -1;
    int rc = Run({kivuid, "import", input});
    if (twoImports && Wait(other) != 0) rc = 1;
    const auto end = std::chrono::steady_clock::now();
    if (reader) {
      stop = true;
      reading.join();
      waits.insert(waits.end(), read.begin(), read.end());
    }
    if (watch > 0) {
      ::kill(watch, SIGINT);  // watch ends at the interrupt key and gives its unit back
      Wait(watch);
    }
    if (rc != 0) {
      state.SkipWithError("kivuid import failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  std::filesystem::remove(input);
  if (twoImports) std::filesystem::remove(second);
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    state.counters["reads"] = static_cast<double>(waits.size());
    state.counters["read_max_ms"] = waits.back();
    state.counters["read_p99_ms"] = waits[waits.size() * 99 / 100];
  }
}
BENCHMARK(BM_ImportBesideAnotherInstance)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Args({100000, 3})
    ->ArgNames({"lines", "beside"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
