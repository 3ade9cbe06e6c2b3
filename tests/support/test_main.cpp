// The main of every test program: reports the platform back end under test and refuses to run
// against the real machine-wide state.
#include <cstdio>
#include <cstdlib>

#include "gtest/gtest.h"

int main(int argc, char** argv) {
#if defined(_WIN32)
  std::printf("platform back end: win32 (real Windows calls)\n");
#else
  const char* root = std::getenv("KIV_PLATFORM_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr,
                 "KIV_PLATFORM_ROOT is not set: tests run only with a private machine root "
                 "(run them through ctest or cmake/posix-run.sh)\n");
    return 2;
  }
  std::printf("platform back end: posix (machine root %s)\n", root);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
