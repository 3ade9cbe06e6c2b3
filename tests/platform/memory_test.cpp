// The large-page hint: which page size a back end reports, and (POSIX) that exactly the large
// pages wholly inside an advised block are marked for large pages.
#include "platform/memory.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace {

#ifndef _WIN32
// The VmFlags line of the mapping of this process that holds `address`; empty when none does.
std::string FlagsOfMappingHolding(uintptr_t address) {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return {};
}
#endif

TEST(Memory, LargePagesAreAdvisedOnlyWhollyInsideTheBlock) {
  const size_t page = plat::LargePageBytes();
  EXPECT_EQ(0u, page & (page - 1)) << page;  // 0 or a power of two
#ifdef _WIN32
  EXPECT_EQ(0u, page);
#else
  if (page == 0) GTEST_SKIP() << "the kernel gives no transparent huge pages";
  // Four fresh large pages; the advised block starts just past the first boundary inside, so
  // that only the third page lies wholly inside it.
  void* raw =
      ::mmap(nullptr, 5 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, raw);
  const uintptr_t base = (reinterpret_cast<uintptr_t>(raw) + page - 1) & ~(uintptr_t{page} - 1);
  plat::AdviseLargePages(reinterpret_cast<void*>(base + page + 1), 2 * page);
  EXPECT_NE(std::string::npos, FlagsOfMappingHolding(base + 2 * page).find(" hg "));
  EXPECT_NE(std::string::npos, FlagsOfMappingHolding(base + 3 * page - 1).find(" hg "));
  for (const uintptr_t outside : {base, base + 2 * page - 1, base + 3 * page}) {
    const std::string flags = FlagsOfMappingHolding(outside);
    EXPECT_FALSE(flags.empty());
    EXPECT_EQ(std::string::npos, flags.find(" hg ")) << flags;
  }
  ::munmap(raw, 5 * page);
#endif
}

}  // namespace
