// Kernel objects and the worker thread: a private event's set and wait, a named event's pulse
// seen by another process, and the CPU time of an idle worker.
// Run: sh cmake/posix-run.sh build/linux/bench/kiv_bench --benchmark_filter=Kernel
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "benchmark/benchmark.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/child_process.h"
#include "thread/plugin_thread.h"

namespace {

void BM_KernelPrivateAutoEventSetWait(benchmark::State& state) {
  HANDLE event = plat::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    plat::SetEvent(event);
    benchmark::DoNotOptimize(plat::WaitForSingleObject(event, INFINITE));
  }
  plat::CloseHandle(event);
}
BENCHMARK(BM_KernelPrivateAutoEventSetWait);

// From PulseEvent in this process to the return of the waiting thread of a child process,
// measured as the round trip (the child sets a second named event that this process waits
// for), so the one-way time is at most the figure reported. Samples are single round trips.
void BM_KernelNamedPulseRoundTrip(benchmark::State& state) {
  HANDLE ping = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivBench_Ping");
  HANDLE pong = plat::CreateEventW(nullptr, FALSE, FALSE, u"Global\\KivBench_Pong");
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, u"Global\\KivBench_Ready");
  kivtest::ChildProcess child({"echo", "Global\\KivBench_Ping", "Global\\KivBench_Pong",
                               "Global\\KivBench_Ready"});
  if (!child.Started() || plat::WaitForSingleObject(ready, 20000) != WAIT_OBJECT_0) {
    state.SkipWithError("child did not start");
    return;
  }
  std::vector<double> samples;
  int64_t missed = 0;
  for (auto _ : state) {
    plat::Sleep(1);  // the child is back in its wait (a pulse finds only current waiters)
    const auto t0 = std::chrono::steady_clock::now();
    plat::PulseEvent(ping);
    while (plat::WaitForSingleObject(pong, 20) != WAIT_OBJECT_0) {
      ++missed;
      plat::PulseEvent(ping);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  child.Kill();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p90_us"] = samples[samples.size() * 9 / 10];
  }
  state.counters["missed_pulses"] = static_cast<double>(missed);
  for (HANDLE h : {ping, pong, ready}) plat::CloseHandle(h);
}
BENCHMARK(BM_KernelNamedPulseRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

class IdleWorker : public kiv::CPluginThread<IdleWorker> {
 public:
  ~IdleWorker() override {
    RequestStop();
    Stop(20000);
  }
  bool ProcessItem(CProcessItem*) override { return false; }
};

// CPU time of the whole process over one second in which its worker has nothing to do (the
// calling thread sleeps): an idle worker must not poll.
void BM_KernelIdleWorkerCpuPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    IdleWorker worker;
    worker.Start(20000);
    HANDLE watched = plat::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    worker.SetWaitHandles(1, &watched, nullptr);
    plat::Sleep(100);  // start-up done
    const std::clock_t before = std::clock();
    plat::Sleep(1000);
    const std::clock_t after = std::clock();
    state.counters["cpu_ms"] = 1000.0 * static_cast<double>(after - before) / CLOCKS_PER_SEC;
    plat::CloseHandle(watched);
  }
}
BENCHMARK(BM_KernelIdleWorkerCpuPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
