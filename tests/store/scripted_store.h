#pragma once
// A store whose Refresh and Commit are scripted by the test and counted.
#include <string_view>

#include "gtest/gtest.h"
#include "store/uid_store.h"

namespace kivtest {

class ScriptedStore : public kiv::CUidStore {
 public:
  HRESULT refreshResult = S_FALSE;
  HRESULT commitResult = S_OK;  // returned when dirty; a failure leaves dirty set
  int refreshCalls = 0;
  int commitCalls = 0;
  bool lastNotifyAll = false;

  // Appends a record as a load would, counting it.
  uint64_t Load(uint64_t id, int32_t kind, std::u16string_view name, DATE time1, DATE time2,
                bool deleted = false) {
    plat::CriticalSectionLock lock(tableLock);
    kiv::UidRecord r;
    r.id = id;
    r.kind = kind;
    r.name.assign(name);
    r.time1 = time1;
    r.time2 = time2;
    r.deleted = deleted;
    AppendRecord(r);
    return id;
  }

  // The record with this identifier (copied under the lock).
  kiv::UidRecord Get(uint64_t id) {
    plat::CriticalSectionLock lock(tableLock);
    const size_t pos = FindById(id);
    return pos == kNoPosition ? kiv::UidRecord{} : At(pos);
  }

 protected:
  HRESULT Refresh() override {
    EXPECT_FALSE(tableLock.IsHeldByCurrentThread()) << "Refresh runs with no lock held";
    ++refreshCalls;
    return refreshResult;
  }
  HRESULT Commit(bool notifyAll) override {
    EXPECT_TRUE(tableLock.IsHeldByCurrentThread()) << "Commit runs under tableLock";
    ++commitCalls;
    lastNotifyAll = notifyAll;
    if (!dirty) return S_FALSE;
    if (FAILED(commitResult)) return commitResult;
    NoteSaved(true);
    return commitResult;
  }
};

}  // namespace kivtest
