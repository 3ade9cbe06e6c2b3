#include "platform/memory.h"

namespace plat {

size_t LargePageBytes() { return 0; }

void AdviseLargePages(void* /*block*/, size_t /*bytes*/) {}

}  // namespace plat
