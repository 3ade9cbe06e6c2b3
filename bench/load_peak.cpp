// kiv_load_peak FOLDER
// A new process's load of the data file in FOLDER (a data folder ending with a backslash,
// below the machine root), measured from inside: prints one line
//   <peak RSS before the load, kB> <peak RSS after it, kB> <heap held by the loaded instance,
//   bytes> <records>
// The peak resident size is the kernel's high-water mark of the process (getrusage); the heap
// is mallinfo2's in-use bytes after the load less those before it. Exit code 0 on success.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>

#include "persistence/data_mgr.h"

namespace {

long PeakKb() {
  struct rusage usage {};
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kiv_load_peak FOLDER\n");
    return 2;
  }
  const std::string arg = argv[1];
  const std::u16string folder(arg.begin(), arg.end());
  const long before = PeakKb();
  const size_t heapBefore = HeapInUse();
  auto store = std::make_unique<kiv::CKivUidTsbDataMgr>(folder);
  if (FAILED(store->Load())) return 1;
  const uint64_t records = store->GetUidCount();
  const size_t heapAfter = HeapInUse();
  const long after = PeakKb();
  std::printf("%ld %ld %zu %llu\n", before, after, heapAfter - heapBefore,
              static_cast<unsigned long long>(records));
  return 0;
}
