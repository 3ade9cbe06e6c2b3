#include "server/shared_store.h"

#include <atomic>

namespace kiv {
namespace {
std::atomic<uint64_t> created{0};
}  // namespace

std::unique_ptr<CUidStore> CreateSharedStore() {
  auto store = std::make_unique<CUidStore>();
  created.fetch_add(1, std::memory_order_relaxed);
  return store;
}

uint64_t SharedStoresCreated() { return created.load(std::memory_order_relaxed); }

}  // namespace kiv
