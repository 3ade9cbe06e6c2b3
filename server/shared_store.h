#pragma once
// The one seam through which the shared object gets its store: every new shared object
// (after the last Release of the previous one) calls it once, under the factory's instance
// lock.
#include <cstdint>
#include <memory>

#include "store/uid_store.h"

namespace kiv {

// The store of a new shared object. Throws std::bad_alloc when it cannot be built.
std::unique_ptr<CUidStore> CreateSharedStore();

// How many stores CreateSharedStore has made in this process (for tests of the lifecycle).
uint64_t SharedStoresCreated();

// Tests only: makes CreateSharedStore call `creator` instead (nullptr: the store again).
typedef std::unique_ptr<CUidStore> (*SharedStoreCreator)();
void SetSharedStoreCreatorForTests(SharedStoreCreator creator);

}  // namespace kiv
