#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace plat {
namespace {

size_t ReadLargePageBytes() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!std::getline(mode, modes) || modes.find("[never]") != std::string::npos) return 0;
  std::ifstream size("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
  size_t bytes = 0;
  if (!(size >> bytes)) return 0;
  // Only a power of two is an alignment.
  return bytes != 0 && (bytes & (bytes - 1)) == 0 ? bytes : 0;
}

}  // namespace

size_t LargePageBytes() {
  static const size_t bytes = ReadLargePageBytes();
  return bytes;
}

void AdviseLargePages(void* block, size_t bytes) {
  const size_t page = LargePageBytes();
  if (page == 0 || block == nullptr) return;
  // madvise takes whole base pages: advise the large pages wholly inside the block.
  const auto begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (begin + page - 1) & ~static_cast<uintptr_t>(page - 1);
  const uintptr_t last = (begin + bytes) & ~static_cast<uintptr_t>(page - 1);
  if (first >= last || begin + bytes < begin) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace plat
