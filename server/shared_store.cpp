/*
 * Makes a store on request, through a creator installed by a test or else the default class, and
 * counts the stores made.
 */
#include "server/shared_store.h"

#include <atomic>

#include "persistence/data_mgr.h"

namespace kiv {
namespace {
std::atomic<uint64_t> created{0};
std::atomic<SharedStoreCreator> testCreator{nullptr};
}  // namespace

std::unique_ptr<CUidStore> CreateSharedStore() {
  const SharedStoreCreator creator = testCreator.load();
  auto store = creator != nullptr ? creator() : std::make_unique<CKivUidTsbDataMgr>();
  // Reached only when creation did not throw, so failed attempts are not counted.
  created.fetch_add(1, std::memory_order_relaxed);
  return store;
}

uint64_t SharedStoresCreated() { return created.load(std::memory_order_relaxed); }

void SetSharedStoreCreatorForTests(SharedStoreCreator creator) { testCreator.store(creator); }

}  // namespace kiv
