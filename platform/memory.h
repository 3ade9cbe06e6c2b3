#pragma once
// Hints about how a block of memory is used. A hint never changes what the program computes;
// it only changes how the memory is backed, and it cannot fail.
#include <cstddef>

namespace plat {

// The size, and the alignment, of the large pages that AdviseLargePages may back a block with;
// 0 when the back end gives none, so that a caller need not align a block for nothing. The
// value stays the same for the life of the process.
// POSIX: the transparent huge page size of the kernel (2 MiB on x86-64), 0 when the kernel has
// them off ("never") or does not have them. Windows: 0 (large pages there need the lock-pages
// privilege and are never paged out, which a component in a client's process cannot ask for).
size_t LargePageBytes();

// Asks that the large pages wholly inside [block, block + bytes) be backed by large pages: a
// block read at random then costs far fewer address translation misses. Nothing else about the
// block changes. POSIX: madvise(MADV_HUGEPAGE), its failure ignored. Windows: nothing.
void AdviseLargePages(void* block, size_t bytes);

}  // namespace plat
