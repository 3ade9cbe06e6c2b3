// wine_run_crash: runs a second thread, then crashes. wine-run-check.sh gives it to the win64
// test runner, which must tell a failure although wine ends such a program with status 0.
#include <cstdio>
#include <thread>

int main() {
  std::thread other([] {});
  other.join();
  std::puts("wine_run_crash: about to crash");
  std::fflush(stdout);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
