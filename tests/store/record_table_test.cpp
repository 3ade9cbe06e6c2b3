#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "tests/store/scripted_store.h"

namespace {

using kiv::CUidRecordTable;
using kivtest::ScriptedStore;
constexpr size_t kNone = CUidRecordTable::kNoPosition;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RecordTable, EmptyTableFindsNothingAndClearsToEmpty) {
  ScriptedStore t;
  EXPECT_EQ(kNone, t.FindById(0));
  EXPECT_EQ(kNone, t.FindById(1));
  EXPECT_EQ(kNone, t.FindByKey(0, u"", 0.0));
  EXPECT_FALSE(t.ClearTable());
  plat::CriticalSectionLock lock(t.tableLock);
  EXPECT_EQ(0u, t.Count());
}

TEST(RecordTable, FindByIdSearchesUnsignedIdentifiers) {
  ScriptedStore t;
  const uint64_t ids[] = {3, 5, 9, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                          0xFFFFFFFFFFFFFFFEull};
  for (uint64_t id : ids) t.Load(id, 1, u"n", 1.0, 1.0);
  for (size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(i, t.FindById(ids[i])) << ids[i];
  for (uint64_t missing : {0ull, 2ull, 4ull, 10ull, 0xFFFFFFFFFFFFFFFFull}) {
    EXPECT_EQ(kNone, t.FindById(missing)) << missing;
  }
}

// A loaded file may hold identifiers out of order or repeated: every record is still found by
// its identifier, a repeated one at its first position.
TEST(RecordTable, FindByIdFindsRecordsOfAFileOutOfOrder) {
  const std::vector<std::vector<uint64_t>> files = {
      {5, 3, 9}, {1, 2, 2, 3}, {10, 1, 2, 3, 4}, {7, 7}, {1, 5, 2}, {4, 1000, 5}};
  for (const auto& ids : files) {
    ScriptedStore t;
    for (uint64_t id : ids) t.Load(id, 1, u"n", 1.0, 1.0);
    for (size_t i = 0; i < ids.size(); ++i) {
      const size_t first = static_cast<size_t>(std::find(ids.begin(), ids.end(), ids[i]) - ids.begin());
      EXPECT_EQ(first, t.FindById(ids[i])) << ids[i];
    }
    EXPECT_EQ(kNone, t.FindById(6));
    EXPECT_EQ(kNone, t.FindById(0));
  }
}

TEST(RecordTable, FindByKeyMatchesExactKeysOfLiveRecordsOnly) {
  ScriptedStore t;
  t.Load(1, 7, u"abc", 2.5, 1.0);
  t.Load(2, 7, u"abc", 2.5, 1.0, /*deleted=*/true);
  t.Load(3, 7, u"noTime", 0.0, 1.0);
  t.Load(4, 7, u"nan", kNaN, 1.0);
  EXPECT_EQ(0u, t.FindByKey(7, u"abc", 2.5));
  EXPECT_EQ(kNone, t.FindByKey(7, u"ABC", 2.5));    // case-sensitive
  EXPECT_EQ(kNone, t.FindByKey(8, u"abc", 2.5));    // other kind
  EXPECT_EQ(kNone, t.FindByKey(7, u"abc", 2.5000001));
  EXPECT_EQ(kNone, t.FindByKey(7, u"ab", 2.5));     // prefix is not equal
  EXPECT_EQ(2u, t.FindByKey(7, u"noTime", 0.0));
  EXPECT_EQ(2u, t.FindByKey(7, u"noTime", -0.0));   // -0.0 equals 0.0
  EXPECT_EQ(kNone, t.FindByKey(7, u"nan", kNaN));   // NaN equals nothing
  EXPECT_EQ(kNone, t.FindByKey(7, u"abc", kNaN));
  EXPECT_EQ(1u, t.FindById(2));                     // deleted, still found by id
}

TEST(RecordTable, FindByKeyGivesSmallestIdentifierAmongEqualKeys) {
  ScriptedStore t;
  t.Load(10, 1, u"k", 3.0, 1.0, /*deleted=*/true);
  t.Load(11, 1, u"k", 3.0, 1.0);
  t.Load(12, 1, u"k", 3.0, 1.0);
  EXPECT_EQ(1u, t.FindByKey(1, u"k", 3.0));
  {
    plat::CriticalSectionLock lock(t.tableLock);
    t.SetDeleted(1, true);
  }
  EXPECT_EQ(2u, t.FindByKey(1, u"k", 3.0));
  {
    plat::CriticalSectionLock lock(t.tableLock);
    t.SetDeleted(0, false);
  }
  EXPECT_EQ(0u, t.FindByKey(1, u"k", 3.0));
}

TEST(RecordTable, ClearTableResetsEveryMember) {
  ScriptedStore t;
  uint64_t id = 0;
  ASSERT_EQ(S_OK, t.AddUid(1, u"a", 1.0, 1.0, &id));
  t.commitResult = E_FAIL;
  ASSERT_EQ(E_FAIL, t.AddUid(1, u"b", 1.0, 1.0, &id));  // leaves dirty and appendPending set
  EXPECT_FALSE(t.ClearTable());
  plat::CriticalSectionLock lock(t.tableLock);
  EXPECT_EQ(0u, t.Count());
  EXPECT_EQ(0u, t.liveCount);
  EXPECT_EQ(0u, t.deletedCount);
  EXPECT_EQ(0u, t.lastId);
  EXPECT_EQ(0u, t.appendIndex);
  EXPECT_EQ(0u, t.appendCount);
  EXPECT_FALSE(t.dirty);
  EXPECT_FALSE(t.appendPending);
  EXPECT_EQ(kNone, t.FindByKey(1, u"a", 1.0));
}

TEST(RecordTable, LoadSetsLastIdToHighestInFileSoAPurgedTopIdIsHandedOutAgain) {
  ScriptedStore t;
  uint64_t id = 0;
  for (int i = 0; i < 3; ++i) t.AddUid(1, u"r" + std::u16string(1, u'0' + i), 1.0, 1.0, &id);
  ASSERT_EQ(S_OK, t.DeleteUid(3, /*purge=*/true));
  // What the next save writes and the next load reads back: the records not purged.
  std::vector<kiv::UidRecord> kept;
  {
    plat::CriticalSectionLock lock(t.tableLock);
    for (const auto& r : t.Records()) {
      if (!r.purged) kept.push_back(r);
    }
  }
  t.ClearTable();
  for (const auto& r : kept) t.Load(r.id, r.kind, r.name, r.time1, r.time2, r.deleted);
  ASSERT_EQ(S_OK, t.AddUid(1, u"new", 1.0, 1.0, &id));
  EXPECT_EQ(3u, id);
}

// Records past the first block live in further blocks: positions, identifiers, keys and the
// order of iteration stay those of one array across every block boundary, whether the table
// grew record by record or was reserved first with a size that is not a block's.
TEST(RecordTable, RecordsKeepTheirPositionsAcrossBlocks) {
  constexpr size_t kBlock = kiv::CUidRecordArray::kChunkRecords;
  constexpr size_t kCount = 2 * kBlock + 3;
  const auto nameOf = [](size_t i) { return i % 3 ? u"n" : u"a-name-of-20-units.."; };
  for (const size_t reserved : {size_t{0}, size_t{1000}, kCount}) {
    ScriptedStore t;
    plat::CriticalSectionLock lock(t.tableLock);
    if (reserved != 0) t.ReserveRecords(reserved);
    for (size_t i = 0; i < kCount; ++i) {
      t.Load(10 + 2 * i, static_cast<int32_t>(i % 5), nameOf(i), 1.0 + static_cast<double>(i),
             1.0);
    }
    ASSERT_EQ(kCount, t.Count());
    for (const size_t pos : {size_t{0}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, kCount - 1}) {
      EXPECT_EQ(10 + 2 * pos, t.At(pos).id) << reserved << " " << pos;
      EXPECT_EQ(pos, t.FindById(10 + 2 * pos)) << reserved << " " << pos;
      EXPECT_EQ(kNone, t.FindById(11 + 2 * pos)) << reserved << " " << pos;
      EXPECT_EQ(pos, t.FindByKey(static_cast<int32_t>(pos % 5), nameOf(pos),
                                 1.0 + static_cast<double>(pos)))
          << reserved << " " << pos;
    }
    size_t expected = 0;
    bool inOrder = true;
    for (const auto& r : t.Records()) inOrder = inOrder && r.id == 10 + 2 * expected++;
    EXPECT_TRUE(inOrder) << reserved;
    EXPECT_EQ(kCount, expected) << reserved;
  }
}

}  // namespace
