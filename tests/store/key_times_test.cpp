// The key index against a plain model, over random operations whose times are made the odd
// ways: a client's arithmetic, a fraction of a millisecond, negative days with their positive
// time of day, the origin's neighbourhood, and records loaded with times the writer never
// writes (off the millisecond, an ulp away, a zone's arithmetic, no time at all). The model is
// a list of records in table order; a key's time is the time the file keeps (FileTime), and a
// lookup finds the first live record whose kind and name equal it and whose time the file keeps
// as it (IsKeyTime). Loads in between
// build the index anew (a load's bulk build) from the surviving records.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "datetime/file_time.h"
#include "gtest/gtest.h"
#include "store/key_index.h"
#include "store/uid_bulk.h"
#include "tests/store/scripted_store.h"
#include "tests/support/hresult.h"

namespace {

using kivtest::ScriptedStore;

struct ModelRecord {
  uint64_t id;
  int32_t kind;
  std::u16string name;
  DATE time1, time2;
  bool deleted = false, purged = false;
};

// Names of 1 to 17 units that share their prefixes and differ in the last unit or two,
// among them U+0000, lone surrogates and a lone CR (no ASCII letters, so that UpdateUid's
// letter-case rule does not come in).
std::vector<std::u16string> Names() {
  const std::u16string base = u"0123456789-=+/.,;";
  const char16_t lasts[] = {u'#', 0x0000, 0xD800, 0xDFFF, 0x00E9, 0xFFFF, u'\r', 0x0E00};
  std::vector<std::u16string> names;
  for (size_t len = 1; len <= base.size(); ++len) {
    for (const char16_t last : lasts) {
      std::u16string n = base.substr(0, len);
      n.back() = last;
      names.push_back(n);
      if (len >= 2) {
        n[len - 2] = 0x0000;
        names.push_back(n);
      }
    }
  }
  return names;
}

class Times {
 public:
  explicit Times(uint32_t seed) : rng_(seed) {}

  // A time as a client makes it (or one of the values every lookup must treat alike).
  DATE Client() {
    static const int32_t days[] = {kiv::file_time::kFirstDay, -657433, -36522, -2, -1, 0, 1, 41035,
                                   kiv::file_time::kLastDay};
    static const uint32_t mss[] = {0, 1, 499, 500, 501, 999, 43'200'000, 86'399'499, 86'399'500,
                                   86'399'999};
    const int32_t day = days[rng_() % std::size(days)];
    const uint32_t ms = mss[rng_() % std::size(mss)];
    const double sign = day < 0 ? -1.0 : 1.0;
    const double fraction = ms / 86'400'000.0;
    switch (rng_() % 12) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return -fraction;  // day 0 in the negative encoding
      case 3: return day + sign * (ms / 1000) / 86'400.0;  // whole seconds by arithmetic
      case 4: return day + sign * (fraction + (rng_() % 1000) / 2.3e9);  // a sub-millisecond
      case 5: return day + sign * (fraction - (rng_() % 1000) / 2.3e9);
      default: {
        DATE kept;
        const DATE d = day + sign * fraction;
        return kiv::FileTime(d, kept) ? kept : d;
      }
    }
  }
  // A time as a load may give it for text the writer did not write.
  DATE Loaded() {
    const DATE c = Client();
    DATE kept;
    if (!kiv::FileTime(c, kept)) return rng_() % 2 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    switch (rng_() % 6) {
      case 0: return std::nextafter(kept, 1e9);
      case 1: return std::nextafter(kept, -1e9);
      case 2: return kept + (kept < 0 ? -1.0 : 1.0) * 3e-10;  // a fraction of a millisecond
      case 3: return -1.0 / 172800.0 * (rng_() % 100) / 100.0;  // the half second before 0
      default: return kept;
    }
  }

 private:
  std::mt19937 rng_;
};

class Model {
 public:
  std::vector<ModelRecord> records;
  uint64_t lastId = 0;

  // FindUid's result and identifier.
  std::pair<HRESULT, uint64_t> Find(int32_t kind, const std::u16string& name, DATE t) const {
    DATE kept = 0.0;
    if (t != 0.0 && !kiv::FileTime(t, kept)) return {E_INVALIDARG, 0};
    if (const ModelRecord* r = First(kind, name, kept)) return {S_OK, r->id};
    return {S_FALSE, 0};
  }
  std::pair<HRESULT, uint64_t> Add(int32_t kind, const std::u16string& name, DATE t1, DATE t2) {
    DATE k1, k2;
    if (t1 == 0.0 || t2 == 0.0 || !kiv::FileTime(t1, k1) || !kiv::FileTime(t2, k2)) {
      return {E_INVALIDARG, 0};
    }
    if (const ModelRecord* r = First(kind, name, k1)) return {S_FALSE, r->id};
    records.push_back({++lastId, kind, name, k1, k2});
    return {S_OK, lastId};
  }
  HRESULT Update(uint64_t id, int32_t kind, const std::u16string& name, DATE t) {
    DATE kept = 0.0;
    if (t != 0.0 && !kiv::FileTime(t, kept)) return E_INVALIDARG;
    ModelRecord* r = ById(id);
    if (r == nullptr) return S_FALSE;
    const bool changed = r->kind != kind || r->name != name || (kept != 0.0 && !(r->time1 == kept));
    r->kind = kind;
    r->name = name;
    if (kept != 0.0) r->time1 = kept;
    return changed ? S_OK : S_FALSE;
  }
  ModelRecord* ById(uint64_t id) {
    for (ModelRecord& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // A load of the saved table: purged records are gone, lastId is the highest left.
  void Reload() {
    std::erase_if(records, [](const ModelRecord& r) { return r.purged; });
    lastId = 0;
    for (const ModelRecord& r : records) lastId = std::max(lastId, r.id);
  }

 private:
  const ModelRecord* First(int32_t kind, const std::u16string& name, DATE kept) const {
    for (const ModelRecord& r : records) {
      if (!r.deleted && !r.purged && r.kind == kind && r.name == name &&
          kiv::IsKeyTime(r.time1, kept)) {
        return &r;
      }
    }
    return nullptr;
  }
};

void LoadAll(ScriptedStore& s, const Model& m) {
  plat::CriticalSectionLock lock(s.tableLock);
  s.BeginBulkAppend();
  for (const ModelRecord& r : m.records) s.Load(r.id, r.kind, r.name, r.time1, r.time2, r.deleted);
  s.EndBulkAppend(4);
}

TEST(KeyTimes, TheIndexAgreesWithAPlainModelOverRandomOperationsAndLoads) {
  const std::vector<std::u16string> names = Names();
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Times times(seed * 7919);
    auto pickName = [&] { return names[rng() % names.size()]; };
    auto pickKind = [&] { return static_cast<int32_t>(1 + rng() % 2); };
    Model m;
    // Records a data file gave, with odd times, some deleted, one key sometimes twice.
    for (int i = 0; i < 150; ++i) {
      const DATE t = times.Loaded();
      m.records.push_back({static_cast<uint64_t>(i + 1), pickKind(), pickName(), t, 1.0,
                           rng() % 6 == 0});
      if (i % 10 == 9) {
        ModelRecord again = m.records[rng() % m.records.size()];
        again.id = static_cast<uint64_t>(1000 + i);
        m.records.push_back(again);
      }
    }
    m.Reload();
    auto s = std::make_unique<ScriptedStore>();
    LoadAll(*s, m);

    int finds = 0, foundByAdd = 0;  // that the keys do meet
    auto checkFind = [&](int32_t kind, const std::u16string& name, DATE t, int step) {
      uint64_t id = 7;
      const auto want = m.Find(kind, name, t);
      finds += want.first == S_OK ? 1 : 0;
      ASSERT_HR(want.first, s->FindUid(kind, name, t, &id)) << "step " << step << " t " << t;
      ASSERT_EQ(want.second, id) << "step " << step << " t " << std::hexfloat << t;
    };
    auto checkAll = [&](int step) {
      for (const ModelRecord& r : m.records) {
        checkFind(r.kind, r.name, r.time1, step);  // the record's own time, odd or not
        checkFind(r.kind, r.name, std::nextafter(r.time1, 1e9), step);
      }
    };

    for (int step = 0; step < 1500; ++step) {
      const unsigned op = rng() % 20;
      if (op < 6) {
        // Half of them the key of a record there, its time moved within its millisecond.
        int32_t kind = pickKind();
        std::u16string name = pickName();
        DATE t1 = times.Client();
        if (rng() % 2 == 0 && !m.records.empty()) {
          const ModelRecord& r = m.records[rng() % m.records.size()];
          kind = r.kind;
          name = r.name;
          t1 = rng() % 2 ? r.time1 : r.time1 + (rng() % 2 ? 1.0 : -1.0) * (rng() % 1000) / 5e9;
        }
        const DATE t2 = rng() % 2 ? t1 : times.Client();
        uint64_t id = 7;
        const auto want = m.Add(kind, name, t1, t2);
        ASSERT_HR(want.first, s->AddUid(kind, name, t1, t2, &id)) << "step " << step;
        foundByAdd += want.first == S_FALSE ? 1 : 0;
        ASSERT_EQ(want.second, id) << "step " << step;
      } else if (op < 11) {
        checkFind(pickKind(), pickName(), times.Client(), step);
      } else if (op < 13) {
        const uint64_t id = 1 + rng() % (m.lastId + 1);
        const int32_t kind = pickKind();
        const std::u16string name = pickName();
        const DATE t = rng() % 4 == 0 ? 0.0 : times.Client();
        uint64_t out = 0;
        const HRESULT want = m.Update(id, kind, name, t);
        ASSERT_HR(want, s->UpdateUid(id, kind, name, t, &out)) << "step " << step;
      } else if (op < 15) {
        const uint64_t id = 1 + rng() % (m.lastId + 1);
        const bool purge = rng() % 3 == 0;
        s->DeleteUid(id, purge);
        if (ModelRecord* r = m.ById(id); r != nullptr && !r->purged) {
          r->deleted = true;
          r->purged = purge;
        }
      } else if (op < 16) {
        const uint64_t id = 1 + rng() % (m.lastId + 1);
        s->SetUidState(id, 1, 0);
        if (ModelRecord* r = m.ById(id); r != nullptr && !r->purged) r->deleted = false;
      } else if (op < 18) {
        // A batch: every record as AddUid, in order; a refused time refuses the whole batch.
        std::vector<std::u16string> batchNames;
        std::vector<kiv::BulkRecord> batch;
        for (int k = 0; k < 6; ++k) batchNames.push_back(pickName());
        for (int k = 0; k < 6; ++k) {
          const DATE t = times.Client();
          batch.push_back({pickKind(), batchNames[k], t, rng() % 2 ? t : 2.0, false});
        }
        std::vector<kiv::BulkResult> results(batch.size());
        const HRESULT hr = s->AddUids(batch, results);
        Model trial = m;
        bool refused = false;
        std::vector<std::pair<HRESULT, uint64_t>> want;
        for (const kiv::BulkRecord& b : batch) {
          want.push_back(trial.Add(b.kind, std::u16string(b.name), b.time1, b.time2));
          refused = refused || FAILED(want.back().first);
        }
        if (refused) {
          ASSERT_HR(E_INVALIDARG, hr) << "step " << step;
        } else {
          ASSERT_TRUE(SUCCEEDED(hr)) << "step " << step;
          for (size_t k = 0; k < batch.size(); ++k) {
            ASSERT_HR(want[k].first, results[k].result) << "step " << step << " entry " << k;
            ASSERT_EQ(want[k].second, results[k].id) << "step " << step << " entry " << k;
          }
          m = trial;
        }
        // The same keys again, looked up at once.
        std::vector<kiv::BulkResult> found(batch.size());
        const HRESULT fr = s->FindUids(batch, found);
        std::vector<std::pair<HRESULT, uint64_t>> wantFound;
        bool anyRefused = false;
        for (size_t k = 0; k < batch.size(); ++k) {
          wantFound.push_back(m.Find(batch[k].kind, batchNames[k], batch[k].time1));
          anyRefused = anyRefused || FAILED(wantFound.back().first);
        }
        if (anyRefused) {
          ASSERT_HR(E_INVALIDARG, fr) << "step " << step;
        } else {
          for (size_t k = 0; k < batch.size(); ++k) {
            ASSERT_HR(wantFound[k].first, found[k].result) << "step " << step << " entry " << k;
            ASSERT_EQ(wantFound[k].second, found[k].id) << "step " << step << " entry " << k;
          }
        }
      } else if (op < 19) {
        m.Reload();
        s = std::make_unique<ScriptedStore>();
        LoadAll(*s, m);
      } else if (rng() % 4 == 0) {
        checkAll(step);
      }
      if (HasFatalFailure()) return;
    }
    checkAll(-1);
    EXPECT_GT(finds, 500);
    EXPECT_GT(foundByAdd, 30);
  }
}

// Names of every length from 1 to 17 that differ in their last code unit alone and share the
// index tag at one time (found by a search over the last unit; the assertion on the tags says
// when a change of the hash needs them found again): only the name compare tells them apart,
// in the compare's tail and in its eight-byte words, for a find, an add, the erase of the other
// and a load's rebuild.
TEST(KeyTimes, NamesThatShareATagAndDifferInTheirLastUnitAreToldApart) {
  struct Pair {
    size_t length;
    char16_t last, otherLast;
    int day;  // the time: 2.0 + day
  };
  const Pair pairs[] = {
      {1, 0x3F47, 0xB69F, 5},  {2, 0x416D, 0x915A, 11}, {3, 0x2796, 0x31CE, 5},
      {4, 0x062D, 0xD0F1, 2},  {5, 0x4B12, 0x5D88, 0},  {6, 0x6E10, 0xCDAB, 0},
      {7, 0x1E42, 0x257C, 0},  {8, 0xA0B6, 0xA371, 1},  {9, 0x5D5F, 0xFE88, 0},
      {10, 0x640F, 0xD527, 1}, {11, 0x48C8, 0x6114, 0}, {12, 0x290D, 0x85C3, 0},
      {13, 0x47E6, 0xD1A0, 4}, {14, 0x1D8B, 0x7CF3, 4}, {15, 0x500A, 0x5F97, 0},
      {16, 0xB163, 0xD764, 0}, {17, 0x0191, 0x91A5, 4},
  };
  const std::u16string base = u"0123456789abcdefg";
  for (const Pair& p : pairs) {
    SCOPED_TRACE("length " + std::to_string(p.length));
    std::u16string first = base.substr(0, p.length), second = first;
    first.back() = p.last;
    second.back() = p.otherLast;
    const DATE t = 2.0 + p.day;
    ASSERT_EQ(kiv::CUidKeyIndex::Tag(1, first, t), kiv::CUidKeyIndex::Tag(1, second, t));
    ScriptedStore s;
    uint64_t a = 0, b = 0, out = 7;
    ASSERT_HR(S_OK, s.AddUid(1, first, t, 1.0, &a));
    EXPECT_HR(S_FALSE, s.FindUid(1, second, t, &out));
    ASSERT_HR(S_OK, s.AddUid(1, second, t, 1.0, &b));
    Model m;
    m.records = {{a, 1, first, t, 1.0}, {b, 1, second, t, 1.0}};
    ScriptedStore loaded;
    LoadAll(loaded, m);
    for (ScriptedStore* store : {&s, &loaded}) {
      EXPECT_HR(S_OK, store->FindUid(1, first, t, &out));
      EXPECT_EQ(a, out);
      EXPECT_HR(S_OK, store->FindUid(1, second, t, &out));
      EXPECT_EQ(b, out);
      ASSERT_HR(S_OK, store->DeleteUid(a, false));
      EXPECT_HR(S_FALSE, store->FindUid(1, first, t, &out));
      EXPECT_HR(S_FALSE, store->AddUid(1, second, t, 1.0, &out));
      EXPECT_EQ(b, out);
    }
  }
}

}  // namespace
