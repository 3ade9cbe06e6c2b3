// IKivUidTsbBulk over the real data manager, with a second instance live in this process so
// that every change is saved within its call: the cases of AddUids and FindUids, what another
// process then reads from the data file (store_child names), a save that fails, the checks of
// the arrays, and QueryInterface between the object's two interfaces. Runs on both targets.
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "persistence/data_mgr.h"
#include "platform/fault.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "server/ikiv_uid_tsb_bulk.h"
#include "server/kiv_uid_tsb.h"
#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/hresult.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr DATE kT1 = 45000.25;
constexpr DATE kT2 = 45001.5;

// A one-dimensional array from `lower`, destroyed with its holder.
struct Array {
  SAFEARRAY* psa = nullptr;
  Array() = default;
  Array(VARTYPE vt, size_t count, LONG lower = 0) {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(count), lower};
    psa = plat::SafeArrayCreate(vt, 1, &bound);
  }
  ~Array() { plat::SafeArrayDestroy(psa); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  template <typename T>
  T* Data() {
    void* data = nullptr;
    EXPECT_HR(S_OK, plat::SafeArrayAccessData(psa, &data));
    plat::SafeArrayUnaccessData(psa);  // arrays made here stay where they are
    return static_cast<T*>(data);
  }
};

// One record of a call.
struct Rec {
  int32_t kind;
  std::u16string name;
  DATE time1 = kT1;
  DATE time2 = kT2;
  bool deleted = false;
};

// The in arrays of one call.
struct Input {
  Array kinds, names, times1, times2, states;
  explicit Input(const std::vector<Rec>& recs, LONG lower = 0)
      : kinds(VT_I4, recs.size(), lower),
        names(VT_BSTR, recs.size(), lower),
        times1(VT_DATE, recs.size(), lower),
        times2(VT_DATE, recs.size(), lower),
        states(VT_I4, recs.size(), lower) {
    for (size_t i = 0; i < recs.size(); ++i) {
      kinds.Data<LONG>()[i] = recs[i].kind;
      names.Data<BSTR>()[i] = plat::SysAllocString(recs[i].name.c_str());
      times1.Data<DATE>()[i] = recs[i].time1;
      times2.Data<DATE>()[i] = recs[i].time2;
      states.Data<LONG>()[i] = recs[i].deleted ? 1 : 0;
    }
  }
};

// What a call gave back, per record.
struct Output {
  Array ids, results;
  std::vector<uint64_t> Ids() { return Read<uint64_t>(ids); }
  std::vector<HRESULT> Results() { return Read<HRESULT>(results); }
  template <typename T>
  std::vector<T> Read(Array& a) {
    if (a.psa == nullptr) return {};
    LONG lower = -1, upper = -2;
    EXPECT_HR(S_OK, plat::SafeArrayGetLBound(a.psa, 1, &lower));
    EXPECT_HR(S_OK, plat::SafeArrayGetUBound(a.psa, 1, &upper));
    EXPECT_EQ(0, lower);
    const size_t n = static_cast<size_t>(upper - lower + 1);
    if (n == 0) return {};
    const T* data = a.Data<T>();
    return std::vector<T>(data, data + n);
  }
};

class BulkTest : public kivtest::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // A second instance that has loaded: with two live, every change is saved in its call.
    other_ = std::make_unique<kiv::CKivUidTsbDataMgr>(Folder());
    other_->GetUidCount();
    object_ = new kiv::CKivUidTsb(std::make_unique<kiv::CKivUidTsbDataMgr>(Folder()));
    ASSERT_HR(S_OK, object_->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&bulk_)));
  }
  void TearDown() override {
    if (bulk_ != nullptr) bulk_->Release();
    if (object_ != nullptr) {
      EXPECT_EQ(0u, object_->Release());
    }
    bulk_ = nullptr;
    object_ = nullptr;
    other_.reset();
  }

  std::u16string Folder() const { return Dir() + u"\\"; }

  HRESULT Add(Input& in, Output& out, bool withStates = true) {
    return bulk_->AddUids(in.kinds.psa, in.names.psa, in.times1.psa, in.times2.psa,
                          withStates ? in.states.psa : nullptr, &out.ids.psa, &out.results.psa);
  }

  uint64_t AddOne(const std::u16string& name) {
    LONGLONG id = 0;
    BSTR b = plat::SysAllocString(name.c_str());
    EXPECT_TRUE(SUCCEEDED(object_->AddUid(0, 1, b, kT1, kT2, &id)));
    plat::SysFreeString(b);
    return static_cast<uint64_t>(id);
  }

  // "name id state" lines of the data file as another process loads it.
  std::string SeenByAnotherProcess() {
    const std::u16string result = P(u"names.txt");
    kivtest::ChildProcess child({"names", plat::Utf16ToUtf8(Folder()), plat::Utf16ToUtf8(result)},
                                "store_child");
    EXPECT_TRUE(child.Started());
    EXPECT_EQ(0, child.Wait(20000));
    std::string bytes;
    EXPECT_TRUE(kivtest::ReadFileBytes(result, &bytes));
    for (char& c : bytes) {
      if (c == '\t') c = ' ';
    }
    return bytes;
  }

  std::unique_ptr<kiv::CKivUidTsbDataMgr> other_;
  kiv::CKivUidTsb* object_ = nullptr;
  IKivUidTsbBulk* bulk_ = nullptr;
};

// Each case starts from the records "a" (id 1) and "b" (id 2, deleted) in the file.
TEST_F(BulkTest, AddUidsAppliesEveryRecordOrNone) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    HRESULT hr;
    std::vector<HRESULT> results;
    std::vector<uint64_t> ids;
    const char* seen;  // by another process afterwards
  };
  const Case cases[] = {
      {"all new", {{1, u"x"}, {2, u"y"}, {1, u"z", kT1 + 1}}, S_OK, {S_OK, S_OK, S_OK}, {3, 4, 5},
       "a 1 live\nb 2 deleted\nx 3 live\ny 4 live\nz 5 live\n"},
      {"found and added, a duplicate within the call, one added deleted",
       {{1, u"a"}, {1, u"b"}, {1, u"x"}, {1, u"x", kT1, kT2 + 9}, {1, u"gone", kT1, kT2, true}},
       S_OK, {S_FALSE, S_OK, S_OK, S_FALSE, S_OK}, {1, 3, 4, 4, 5},
       "a 1 live\nb 2 deleted\nb 3 live\nx 4 live\ngone 5 deleted\n"},
      {"bad records in the middle", {{1, u"x"}, {1, u""}, {1, u"y"}, {1, u"z", kT1, 0.0},
                                     {1, u"tab\there"}},
       E_INVALIDARG, {E_ABORT, E_INVALIDARG, E_ABORT, E_INVALIDARG, E_INVALIDARG}, {0, 0, 0, 0, 0},
       "a 1 live\nb 2 deleted\n"},
      {"deleted records found by a record of the key, live first, then deleted",
       {{1, u"b", kT1, kT2, true}, {1, u"a", kT1, kT2, true}, {1, u"g", kT1, kT2, true},
        {1, u"g", kT1, kT2, true}, {1, u"g"}},
       S_OK, {S_FALSE, S_FALSE, S_OK, S_FALSE, S_OK}, {2, 1, 3, 3, 4},
       "a 1 live\nb 2 deleted\ng 3 deleted\ng 4 live\n"},
      {"nothing to do", {}, S_FALSE, {}, {}, "a 1 live\nb 2 deleted\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh folder per case, shared by this object's store only through the file.
    TearDown();
    ScratchDirTest::SetUp();
    other_ = std::make_unique<kiv::CKivUidTsbDataMgr>(Folder());
    other_->GetUidCount();
    object_ = new kiv::CKivUidTsb(std::make_unique<kiv::CKivUidTsbDataMgr>(Folder()));
    ASSERT_HR(S_OK, object_->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&bulk_)));
    ASSERT_EQ(1u, AddOne(u"a"));
    ASSERT_EQ(2u, AddOne(u"b"));
    ASSERT_HR(S_OK, object_->DeleteUid(2, VARIANT_FALSE));

    Input in(c.recs, n++ % 2 == 0 ? 0 : 7);  // any lower bound is taken
    Output out;
    EXPECT_HR(c.hr, Add(in, out)) << c.what;
    EXPECT_EQ(c.results, out.Results()) << c.what;
    EXPECT_EQ(c.ids, out.Ids()) << c.what;
    ASSERT_NE(nullptr, out.ids.psa) << c.what << ": the out arrays are given for every outcome";
    EXPECT_EQ(c.seen, SeenByAnotherProcess()) << c.what;
    if (c.hr == S_OK) {
      // The same call again finds every record it added or found, and adds nothing.
      Output again;
      EXPECT_HR(S_OK, Add(in, again)) << c.what;
      EXPECT_EQ(std::vector<HRESULT>(c.recs.size(), S_FALSE), again.Results()) << c.what;
      EXPECT_EQ(c.ids, again.Ids()) << c.what;
      EXPECT_EQ(c.seen, SeenByAnotherProcess()) << c.what;
    }
    // Nothing half-applied: the next identifier is the one after those the call kept.
    const uint64_t next = AddOne(u"after");
    EXPECT_EQ(c.ids.empty() || c.ids[0] == 0 ? 3u : c.ids.back() + 1, next) << c.what;
  }
}

// A save that fails leaves the table and the file as before the call; the same call then
// succeeds with the same identifiers.
TEST_F(BulkTest, ASaveThatFailsAppliesNothing) {
  ASSERT_EQ(1u, AddOne(u"a"));
  const std::vector<Rec> recs = {{1, u"x"}, {1, u"a"}, {1, u"y"}};
  Input in(recs);
  const HRESULT diskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  {
    Output out;
    plat::fault::ScopedFault full("WriteFile", ERROR_DISK_FULL, 0, 0);
    EXPECT_HR(diskFull, Add(in, out));
    EXPECT_EQ((std::vector<HRESULT>{diskFull, diskFull, diskFull}), out.Results());
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 0}), out.Ids());
    EXPECT_LT(0u, full.Fired()) << "the call saved";
  }
  LONG count = 0;
  EXPECT_HR(S_OK, object_->GetUidCount(&count));
  EXPECT_EQ(1, count) << "the table is as before the call";
  EXPECT_EQ("a 1 live\n", SeenByAnotherProcess());
  Output out;
  EXPECT_HR(S_OK, Add(in, out));
  EXPECT_EQ((std::vector<uint64_t>{2, 1, 3}), out.Ids());
  EXPECT_EQ("a 1 live\nx 2 live\ny 3 live\n", SeenByAnotherProcess());
}

// One call is one save, whatever the number of records; other instances see the batch.
TEST_F(BulkTest, OneCallIsOneSave) {
  AddOne(u"first");  // a data file to rotate
  std::vector<Rec> recs;
  for (int i = 0; i < 500; ++i) recs.push_back({i, u"r" + plat::Utf8ToUtf16(std::to_string(i))});
  Input in(recs);
  Output out;
  plat::fault::ScopedFault renames("MoveFileExW", ERROR_SUCCESS, UINT64_MAX, 1);
  ASSERT_HR(S_OK, Add(in, out));
  EXPECT_EQ(2u, renames.Seen()) << "one rotation: data file to backup, new file to data file";
  EXPECT_EQ(501u, other_->GetUidCount());
}

// Two instances adding overlapping batches at once: every key gets one record and one
// identifier, whichever instance added it, and each instance's answers agree.
TEST_F(BulkTest, TwoInstancesAddingAtOnceHandOutNoIdentifierTwice) {
  kiv::CKivUidTsb* second = new kiv::CKivUidTsb(std::make_unique<kiv::CKivUidTsbDataMgr>(Folder()));
  IKivUidTsbBulk* secondBulk = nullptr;
  ASSERT_HR(S_OK, second->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&secondBulk)));
  auto batch = [](const char* own) {
    std::vector<Rec> recs;
    for (int i = 0; i < 300; ++i) {
      // Every third record's key is shared by both instances.
      const std::string name = i % 3 == 0 ? "shared " + std::to_string(i) : own + std::to_string(i);
      recs.push_back({1, plat::Utf8ToUtf16(name)});
    }
    return recs;
  };
  constexpr int kRounds = 4;
  std::vector<uint64_t> idsA, idsB;
  auto run = [&](IKivUidTsbBulk* b, const char* own, std::vector<uint64_t>& ids) {
    for (int round = 0; round < kRounds; ++round) {
      Input in(batch((std::string(own) + std::to_string(round) + " ").c_str()));
      Output out;
      EXPECT_HR(S_OK, b->AddUids(in.kinds.psa, in.names.psa, in.times1.psa, in.times2.psa,
                                 in.states.psa, &out.ids.psa, &out.results.psa));
      for (const uint64_t id : out.Ids()) ids.push_back(id);
    }
  };
  std::thread a([&] { run(bulk_, "a", idsA); });
  std::thread b([&] { run(secondBulk, "b", idsB); });
  a.join();
  b.join();
  secondBulk->Release();
  EXPECT_EQ(0u, second->Release());
  // The shared keys are the same in every round: 100 of them, plus 200 own ones per round
  // and instance.
  const std::string seen = SeenByAnotherProcess();
  std::set<std::string> names, ids;
  size_t lines = 0;
  for (size_t at = 0; at < seen.size();) {
    const size_t end = seen.find('\n', at);
    const std::string line = seen.substr(at, end - at);
    const size_t cut = line.rfind(' ', line.rfind(' ') - 1);
    names.insert(line.substr(0, cut));
    ids.insert(line.substr(cut + 1, line.rfind(' ') - cut - 1));
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(100u + 2 * kRounds * 200u, lines);
  EXPECT_EQ(lines, names.size()) << "one record per key";
  EXPECT_EQ(lines, ids.size()) << "no identifier twice";
  for (int i = 0; i < 300; i += 3) {
    EXPECT_EQ(idsA[static_cast<size_t>(i)], idsB[static_cast<size_t>(i)])
        << "both instances answer the shared key " << i << " with its one record";
  }
}

// Real processes adding overlapping batches and single records at once, one of them killed
// in the middle of its rounds: the data file holds every key once, each with an identifier of
// its own, every batch of the others whole, and of the killed one's batches a first run, each
// whole.
TEST_F(BulkTest, ProcessesAddingAtOnceOneKilledLeaveEveryKeyOnceAndEveryBatchWhole) {
  const std::string folder = plat::Utf16ToUtf8(Folder());
  constexpr int kRounds = 15;
  const std::string rounds = std::to_string(kRounds);
  kivtest::ChildProcess a({"bulk", folder, "a", rounds}, "store_child");
  kivtest::ChildProcess b({"bulk", folder, "b", rounds}, "store_child");
  kivtest::ChildProcess k({"bulk", folder, "k", "0"}, "store_child");
  ASSERT_TRUE(a.Started() && b.Started() && k.Started());
  plat::Sleep(150);  // while all three add
  k.Kill();
  EXPECT_EQ(0, a.Wait(60000));
  EXPECT_EQ(0, b.Wait(60000));
  const std::string seen = SeenByAnotherProcess();
  std::set<std::string> names, ids;
  std::map<std::string, int> perBatch;  // "TAG r" of the children's own records
  size_t lines = 0;
  for (size_t at = 0; at < seen.size();) {
    const size_t end = seen.find('\n', at);
    const std::string line = seen.substr(at, end - at);
    const size_t cut = line.rfind(' ', line.rfind(' ') - 1);
    const std::string name = line.substr(0, cut);
    EXPECT_TRUE(names.insert(name).second) << "one record per key: " << name;
    EXPECT_TRUE(ids.insert(line.substr(cut + 1, line.rfind(' ') - cut - 1)).second)
        << "no identifier twice: " << line;
    if (name[0] != 's') ++perBatch[name.substr(0, name.rfind(' '))];
    ++lines;
    at = end + 1;
  }
  int killedRounds = 0;
  while (perBatch.count("k " + std::to_string(killedRounds)) != 0) ++killedRounds;
  for (const auto& [batch, count] : perBatch) {
    EXPECT_EQ(50, count) << "batch " << batch << " whole";
    if (batch[0] == 'k') {
      EXPECT_LT(std::stoi(batch.substr(2)), killedRounds) << "the killed one's batches in order";
    }
  }
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_EQ(1u, perBatch.count("a " + std::to_string(r)));
    EXPECT_EQ(1u, perBatch.count("b " + std::to_string(r)));
    EXPECT_EQ(1u, names.count("single " + std::to_string(r)));
    EXPECT_EQ(1u, names.count("shared " + std::to_string(r) + " 98"));
  }
  EXPECT_EQ(lines, names.size());
  std::printf("the killed process had added %d batches\n", killedRounds);
}

TEST_F(BulkTest, FindUidsFindsEveryKey) {
  const uint64_t a = AddOne(u"a");
  const uint64_t b = AddOne(u"b");
  struct Case {
    std::vector<Rec> keys;
    HRESULT hr;
    std::vector<HRESULT> results;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {{{1, u"b"}, {1, u"none"}, {1, u"a"}, {1, u"a", kT1 + 1}}, S_OK,
       {S_OK, S_FALSE, S_OK, S_FALSE}, {b, 0, a, 0}},
      {{{2, u"a"}}, S_FALSE, {S_FALSE}, {0}},
      {{}, S_FALSE, {}, {}},
  };
  for (const Case& c : cases) {
    Input in(c.keys);
    Output out;
    EXPECT_HR(c.hr, bulk_->FindUids(in.kinds.psa, in.names.psa, in.times1.psa, &out.ids.psa,
                                    &out.results.psa));
    EXPECT_EQ(c.results, out.Results());
    EXPECT_EQ(c.ids, out.Ids());
  }
}

// The arrays are checked before anything is done; nothing is added by a refused call.
TEST_F(BulkTest, ArraysOfTheWrongShapeAreRefused) {
  const std::vector<Rec> two = {{1, u"x"}, {1, u"y"}};
  Input in(two);
  Input one({{1, u"z"}});
  Array wide(VT_I8, 2), nested;
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {1, 0}};
  nested.psa = plat::SafeArrayCreate(VT_I4, 2, bounds);
  struct Case {
    const char* what;
    SAFEARRAY* kinds;
    SAFEARRAY* names;
    SAFEARRAY* times2;
    SAFEARRAY* states;
    bool outs;
    HRESULT hr;
  };
  const Case cases[] = {
      {"null kinds", nullptr, in.names.psa, in.times2.psa, in.states.psa, true, E_INVALIDARG},
      {"kinds of VT_I8", wide.psa, in.names.psa, in.times2.psa, in.states.psa, true, E_INVALIDARG},
      {"two dimensions", nested.psa, in.names.psa, in.times2.psa, in.states.psa, true, E_INVALIDARG},
      {"names of VT_I4", in.kinds.psa, in.kinds.psa, in.times2.psa, in.states.psa, true, E_INVALIDARG},
      {"fewer names", in.kinds.psa, one.names.psa, in.times2.psa, in.states.psa, true, E_INVALIDARG},
      {"fewer states", in.kinds.psa, in.names.psa, in.times2.psa, one.states.psa, true, E_INVALIDARG},
      {"fewer times2", in.kinds.psa, in.names.psa, one.times2.psa, in.states.psa, true, E_INVALIDARG},
      {"null out arrays", in.kinds.psa, in.names.psa, in.times2.psa, in.states.psa, false, E_POINTER},
  };
  for (const Case& c : cases) {
    SAFEARRAY* ids = reinterpret_cast<SAFEARRAY*>(1);
    SAFEARRAY* results = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_HR(c.hr, bulk_->AddUids(c.kinds, c.names, in.times1.psa, c.times2, c.states,
                                   c.outs ? &ids : nullptr, &results))
        << c.what;
    EXPECT_EQ(nullptr, results) << c.what;
    if (c.outs) {
      EXPECT_EQ(nullptr, ids) << c.what;
    }
  }
  LONG count = -1;
  EXPECT_HR(S_OK, object_->GetUidCount(&count));
  EXPECT_EQ(0, count);
  // A null states array adds every record live.
  Output out;
  EXPECT_HR(S_OK, Add(in, out, /*withStates=*/false));
  EXPECT_EQ("x 1 live\ny 2 live\n", SeenByAnotherProcess());
}

// Both interfaces are the one object: each leads to the other, with one IUnknown and one
// reference count.
TEST_F(BulkTest, QueryInterfaceLeadsFromEitherInterfaceToTheOther) {
  IKivUidTsb* back = nullptr;
  ASSERT_HR(S_OK, bulk_->QueryInterface(IID_IKivUidTsb, reinterpret_cast<void**>(&back)));
  EXPECT_EQ(static_cast<IKivUidTsb*>(object_), back);
  IUnknown* fromBulk = nullptr;
  IUnknown* fromMain = nullptr;
  ASSERT_HR(S_OK, bulk_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromBulk)));
  ASSERT_HR(S_OK, object_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromMain)));
  EXPECT_EQ(fromMain, fromBulk);
  IKivUidTsbBulk* again = nullptr;
  ASSERT_HR(S_OK, back->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&again)));
  EXPECT_EQ(bulk_, again);
  // The fixture's reference, bulk_, back, fromBulk, fromMain, again: six on the one count.
  EXPECT_EQ(7u, bulk_->AddRef());
  EXPECT_EQ(6u, object_->Release());
  for (IUnknown* u : {static_cast<IUnknown*>(back), fromBulk, fromMain,
                      static_cast<IUnknown*>(again)}) {
    u->Release();
  }
  void* none = reinterpret_cast<void*>(1);
  EXPECT_HR(E_NOINTERFACE, bulk_->QueryInterface(CLSID_KivUidTsb, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_HR(E_POINTER, bulk_->QueryInterface(IID_IKivUidTsb, nullptr));
}

}  // namespace
