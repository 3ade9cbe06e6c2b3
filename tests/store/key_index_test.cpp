// The indexed FindByKey against a plain scan of the table, over random sequences of every
// kind of change, on a small key space so that keys collide often.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/store/scripted_store.h"

namespace {

using kivtest::ScriptedStore;
constexpr size_t kNone = kiv::CUidRecordTable::kNoPosition;

// The reference: the first live record in table order with an equal key.
size_t ScanForKey(ScriptedStore& s, int32_t kind, std::u16string_view name, DATE time1) {
  plat::CriticalSectionLock lock(s.tableLock);
  for (size_t i = 0; i < s.Count(); ++i) {
    const kiv::UidRecord& r = s.At(i);
    if (r.purged || r.deleted || r.kind != kind || r.name != name) continue;
    if (r.time1 == time1) return i;
  }
  return kNone;
}

const int32_t kKinds[] = {0, 1, -1};
const std::u16string kNames[] = {u"a", u"A", u"ab", u"abcdefghijklmnopq", u"\u00e9"};
const DATE kTimes[] = {1.0, 2.5, 0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), -1.25};

TEST(KeyIndex, AgreesWithALinearScanOverRandomOperations) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](auto& arr) -> const auto& { return arr[rng() % std::size(arr)]; };
    ScriptedStore s;
    s.commitResult = (seed % 2) ? S_OK : E_FAIL;
    for (int step = 0; step < 400; ++step) {
      const uint64_t count = [&] {
        plat::CriticalSectionLock lock(s.tableLock);
        return s.lastId;
      }();
      const uint64_t someId = count ? 1 + rng() % (count + 1) : 1;
      uint64_t out = 0;
      switch (rng() % 9) {
        case 0:
        case 1: {
          const DATE t1 = pick(kTimes);
          s.AddUid(pick(kKinds), pick(kNames), t1 == 0.0 ? 3.0 : t1, 1.0, &out);
          break;
        }
        case 2:  // updates that move records onto each other's keys
          s.UpdateUid(someId, 1 + rng() % 2, pick(kNames), pick(kTimes), &out);
          break;
        case 3:
          s.DeleteUid(someId, rng() % 2);
          break;
        case 4: {
          const uint64_t ids[] = {someId, someId + 1, someId};
          s.DeleteUids(ids, rng() % 2);
          break;
        }
        case 5:
          s.SetUidState(someId, 1, rng() % 2);
          break;
        case 6: {  // a record as a file may hold it: any time, duplicate keys, deleted or not
          plat::CriticalSectionLock lock(s.tableLock);
          s.Load(s.lastId + 1, pick(kKinds), pick(kNames), pick(kTimes), 1.0, rng() % 3 == 0);
          break;
        }
        case 7:
          if (rng() % 20 == 0) s.ClearTable();
          break;
        case 8: {  // a reload: the table rebuilt from its unpurged records, its index built
                   // record by record or once at the end, as a large load builds it
          if (rng() % 10 != 0) break;
          std::vector<kiv::UidRecord> kept;
          {
            plat::CriticalSectionLock lock(s.tableLock);
            for (const auto& r : s.Records()) {
              if (!r.purged) kept.push_back(r);
            }
          }
          s.ClearTable();
          plat::CriticalSectionLock lock(s.tableLock);
          const bool bulk = rng() % 2 == 0;
          if (bulk) s.BeginBulkAppend();
          for (const auto& r : kept) s.Load(r.id, r.kind, r.name, r.time1, r.time2, r.deleted);
          if (bulk) s.EndBulkAppend();
          break;
        }
      }
      for (int32_t kind : kKinds) {
        for (const auto& name : kNames) {
          for (DATE t : kTimes) {
            ASSERT_EQ(ScanForKey(s, kind, name, t), s.FindByKey(kind, name, t))
                << "seed " << seed << " step " << step << " kind " << kind << " time " << t;
          }
        }
      }
    }
  }
}

TEST(KeyIndex, SurvivesGrowthAndEraseAcrossClusters) {
  ScriptedStore s;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5000; ++i) {
    uint64_t id = 0;
    ASSERT_EQ(S_OK, s.AddUid(i % 7, u"n" + std::u16string(1, char16_t(u'a' + i % 26)),
                             1.0 + i / 182, 1.0, &id));
    ids.push_back(id);
  }
  for (size_t i = 0; i < ids.size(); i += 3) ASSERT_EQ(S_OK, s.DeleteUid(ids[i], i % 2));
  for (int i = 0; i < 5000; ++i) {
    const std::u16string name = u"n" + std::u16string(1, char16_t(u'a' + i % 26));
    const DATE t = 1.0 + i / 182;
    ASSERT_EQ(ScanForKey(s, i % 7, name, t), s.FindByKey(i % 7, name, t)) << i;
  }
}

}  // namespace

// Two keys whose hashes share the index tag (and so the home slot): a tag match alone must not
// count as the key, neither for a find nor for the erase of the other.
TEST(KeyIndex, KeysSharingATagAreToldApartByTheirNames) {
  const std::u16string first = u"k36753", second = u"k37376";
  ASSERT_EQ(kiv::CUidKeyIndex::Tag(1, first, 2.0), kiv::CUidKeyIndex::Tag(1, second, 2.0));
  ScriptedStore s;
  uint64_t a = 0, b = 0, out = 0;
  ASSERT_EQ(S_OK, s.AddUid(1, first, 2.0, 1.0, &a));
  EXPECT_EQ(S_FALSE, s.FindUid(1, second, 2.0, &out));
  ASSERT_EQ(S_OK, s.AddUid(1, second, 2.0, 1.0, &b));
  ASSERT_NE(a, b);
  EXPECT_EQ(S_OK, s.FindUid(1, first, 2.0, &out));
  EXPECT_EQ(a, out);
  EXPECT_EQ(S_OK, s.FindUid(1, second, 2.0, &out));
  EXPECT_EQ(b, out);
  ASSERT_EQ(S_OK, s.DeleteUid(a, false));
  EXPECT_EQ(S_FALSE, s.FindUid(1, first, 2.0, &out));
  EXPECT_EQ(S_OK, s.FindUid(1, second, 2.0, &out));
  EXPECT_EQ(b, out);
  EXPECT_EQ(S_FALSE, s.AddUid(1, second, 2.0, 1.0, &out));
  EXPECT_EQ(b, out);
}

// The bulk build of a large table on several threads: its ranges of slots meet inside runs of
// occupied slots, so entries run past the end of their range. Every key finds what a scan finds,
// on a table with repeated keys, deleted records and NaN times, and still does after erases
// (which shift entries back across the ranges) and adds.
TEST(KeyIndex, ABuildOnSeveralThreadsFindsWhatAScanFinds) {
  constexpr int kRecords = 36000;  // about 30,000 entries: 65,536 slots, nearly half full
  auto name = [](int key) {
    std::u16string text = u"k";
    for (char c : std::to_string(key)) text += static_cast<char16_t>(c);
    return text;
  };
  auto time = [](int key) { return key % 17 == 0 ? std::numeric_limits<double>::quiet_NaN() : 1.0 + key % 5; };
  for (unsigned threads : {1u, 2u, 4u, 7u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ScriptedStore s;
    std::mt19937 rng(threads);
    {
      plat::CriticalSectionLock lock(s.tableLock);
      s.BeginBulkAppend();
      for (int i = 0; i < kRecords; ++i) {
        const int key = i % 10 == 9 ? i / 3 : i;  // every tenth record repeats an earlier key
        s.Load(static_cast<uint64_t>(i) + 1, key % 3, name(key), time(key), 1.0, rng() % 8 == 0);
      }
      s.EndBulkAppend(threads);
    }
    auto checkAll = [&](const char* when) {
      // The reference: the first live record of each key, from one pass over the table.
      std::vector<size_t> first(kRecords, kNone);
      {
        plat::CriticalSectionLock lock(s.tableLock);
        for (size_t pos = 0; pos < s.Count(); ++pos) {
          const kiv::UidRecord& r = s.At(pos);
          int key = 0;
          for (size_t k = 1; k < r.name.size(); ++k) key = key * 10 + (r.name.data()[k] - u'0');
          if (kiv::IsLive(r) && !std::isnan(r.time1) && r.time1 == time(key) && first[key] == kNone) first[key] = pos;
        }
      }
      for (int key = 0; key < kRecords; ++key) {
        ASSERT_EQ(first[key], s.FindByKey(key % 3, name(key), time(key))) << when << " key " << key;
      }
    };
    checkAll("after the build");
    for (int i = 0; i < 5000; ++i) s.DeleteUid(1 + rng() % kRecords, rng() % 2);
    checkAll("after erases");
    uint64_t out = 0;
    for (int key = 0; key < kRecords; key += 7) s.AddUid(key % 3, name(key), time(key), 1.0, &out);
    checkAll("after adds");
  }
}
