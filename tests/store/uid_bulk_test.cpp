// CUidStore::AddUids on the in-memory store: a failure in the middle of the appends (memory,
// identifiers) takes the call's records back out, with lastId, the counters, the key index
// and the change flags as before. The interface and the data manager's cases (checks, a
// failed save, another process) are tests/server/bulk_test.cpp.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "store/uid_store.h"
#include "tests/support/hresult.h"

namespace {

using kiv::BulkRecord;
using kiv::BulkResult;

constexpr DATE kT = 45000.5;

std::vector<HRESULT> Codes(const std::vector<BulkResult>& results) {
  std::vector<HRESULT> codes;
  for (const BulkResult& r : results) codes.push_back(r.result);
  return codes;
}

TEST(UidBulk, AFailureAmongTheAppendsLeavesTheTableAsBefore) {
  struct Case {
    const char* what;
    uint64_t lastId;      // before the call
    uint64_t memorySkip;  // appends of the call let through before memory runs out
    HRESULT hr;
    std::vector<HRESULT> results;
  };
  // Records: "old" (found), "n1", "n2", "n3" (new).
  const Case cases[] = {
      {"memory runs out at the second new record", 1, 1, E_OUTOFMEMORY,
       {E_ABORT, E_ABORT, E_OUTOFMEMORY, E_ABORT}},
      {"no identifier for the third new record", UINT64_MAX - 2, UINT64_MAX, kiv::kNoIdentifierLeft,
       {E_ABORT, E_ABORT, E_ABORT, kiv::kNoIdentifierLeft}},
      {"no identifier from the second new record on: each of them says so", UINT64_MAX - 1,
       UINT64_MAX, kiv::kNoIdentifierLeft, {E_ABORT, E_ABORT, kiv::kNoIdentifierLeft,
       kiv::kNoIdentifierLeft}},
  };
  for (const Case& c : cases) {
    kiv::CUidStore store;
    uint64_t old = 0;
    ASSERT_HR(S_OK, store.AddUid(1, u"old", kT, kT, &old));
    store.lastId = c.lastId;
    store.Flush();  // nothing unsaved before the call
    const std::vector<BulkRecord> batch = {
        {1, u"old", kT, kT}, {1, u"n1", kT, kT}, {1, u"n2", kT, kT}, {1, u"n3", kT, kT}};
    std::vector<BulkResult> results(batch.size());
    {
      plat::fault::ScopedFault memory("AllocateMemory", ERROR_OUTOFMEMORY, c.memorySkip);
      EXPECT_HR(c.hr, store.AddUids(batch, results)) << c.what;
    }
    EXPECT_EQ(c.results, Codes(results)) << c.what;
    EXPECT_EQ(1u, store.GetUidCount()) << c.what;
    EXPECT_EQ(c.lastId, store.lastId) << c.what;
    EXPECT_FALSE(store.dirty) << c.what;
    EXPECT_EQ(kiv::CUidRecordTable::kNoPosition, store.FindByKey(1, u"n1", kT)) << c.what;
    EXPECT_EQ(0u, store.FindByKey(1, u"old", kT)) << c.what;
    // The table takes the same records afterwards, "old" found, the others added in order.
    store.lastId = 1;
    ASSERT_HR(S_OK, store.AddUids(batch, results)) << c.what;
    EXPECT_EQ((std::vector<HRESULT>{S_FALSE, S_OK, S_OK, S_OK}), Codes(results)) << c.what;
    EXPECT_EQ(4u, results[3].id) << c.what;
    EXPECT_EQ(4u, store.GetUidCount()) << c.what;
  }
}

}  // namespace
