// kiv_peer_child SIDE PATH RECORDS FIRST CHANGES START_NS
// One process of the two-process change benchmark: opens the shared data of SIDE at PATH
// (RECORDS records before the changes), waits until START_NS (nanoseconds of the system clock),
// makes CHANGES changes, and prints the system-clock nanoseconds at which it began and ended.
// Exit code 0 on success.
// kiv_peer_child prepare SIDE PATH RECORDS
// Makes fresh shared data of RECORDS records, for runs of the children by hand (strace, perf).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/two_process.h"

namespace {

long long startNs = 0;
long long beganNs = 0;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WaitForStart() {
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(startNs))));
  beganNs = NowNs();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "prepare") {
    const kivbench::TwoProcessSide* side = kivbench::FindTwoProcessSide(argv[2]);
    return side != nullptr && side->prepare(argv[3], std::atoll(argv[4])) ? 0 : 1;
  }
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: kiv_peer_child SIDE PATH RECORDS FIRST CHANGES START_NS\n"
                 "       kiv_peer_child prepare SIDE PATH RECORDS\n");
    return 2;
  }
  const kivbench::TwoProcessSide* side = kivbench::FindTwoProcessSide(argv[1]);
  if (side == nullptr) return 2;
  startNs = std::atoll(argv[6]);
  const bool ok = side->run(argv[2], std::atoll(argv[3]), std::atoll(argv[4]),
                            std::atoll(argv[5]), &WaitForStart);
  const long long ended = NowNs();
  std::printf("%lld %lld\n", ok ? beganNs : 0, ended);
  return ok ? 0 : 1;
}
