// import through the store's bulk interface: beside another live instance every change is
// saved within its call, so import must make one call (one save) per batch of lines, not one
// per line; a batch that the store refuses for one of its lines is sent again without it; a
// store without the bulk interface is served line by line.
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "persistence/data_mgr.h"
#include "platform/fault.h"
#include "server/kiv_uid_tsb.h"
#include "tests/kivuid/cli_fixture.h"
#include "tests/support/hresult.h"

namespace {

using kivtest::CliResult;

class BatchImportTest : public kivtest::CliTest {
 protected:
  // The commands use a data manager over the scratch folder, beside a second live one.
  void UseSharedStore() {
    other_ = std::make_unique<kiv::CKivUidTsbDataMgr>(Dir() + u"\\");
    other_->GetUidCount();
    shared_ = new kiv::CKivUidTsb(std::make_unique<kiv::CKivUidTsbDataMgr>(Dir() + u"\\"));
    Env().connect = [this](IKivUidTsb** store) {
      shared_->AddRef();
      *store = shared_;
      return S_OK;
    };
  }
  void TearDown() override {
    if (shared_ != nullptr) {
      EXPECT_EQ(0u, shared_->Release());
    }
    other_.reset();
    CliTest::TearDown();
  }

  static std::string Lines(int from, int to) {
    std::string text = "kind\tname\ttime1\tstate\n";
    for (int i = from; i < to; ++i) {
      text += "1\tline " + std::to_string(i) + "\t2012-01-01T00:00:00Z\t" +
              (i % 5 == 0 ? "deleted" : "live") + "\n";
    }
    return text;
  }

  std::unique_ptr<kiv::CKivUidTsbDataMgr> other_;
  kiv::CKivUidTsb* shared_ = nullptr;
};

TEST_F(BatchImportTest, ImportBesideAnotherInstanceSavesOncePerBatch) {
  UseSharedStore();
  input = Lines(0, 2000);
  CliResult r;
  uint64_t renames = 0;
  {
    plat::fault::ScopedFault count("MoveFileExW", ERROR_SUCCESS, UINT64_MAX, 1);
    r = Run({u"import", u"-"});
    renames = count.Seen();
  }
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("kivuid import: 2000 lines: 2000 added, 0 found, 0 refused; 2000 of 2000 changes saved\n", r.err);
  // A save rotates with two renames; one per line would be 4000. The batches are sized by how
  // long their calls take (64, 128, ... lines; smaller again on a slow machine, as under the
  // thread sanitizer on a busy one), so their number is not fixed: a bound of at least ten
  // lines a save on average holds however the calls were timed.
  EXPECT_LE(renames, 2u * 2000 / 10) << "saves: one per batch, not one per line";
  EXPECT_EQ(1600u, other_->GetUidCount()) << "the other instance sees every line";
  EXPECT_EQ(400u, other_->GetDeletedUidCount()) << "deleted lines are added deleted";
}

// A line that the store refuses (a name it cannot store) inside a batch: the lines before it
// are imported, and with --keep-going the lines after it too, each reported in line order.
TEST_F(BatchImportTest, ALineTheStoreRefusesLeavesTheRestOfItsBatch) {
  UseSharedStore();
  const std::string bad = "1\tcr\\r\\nlf\t2012-01-01T00:00:00Z\tlive\n";  // CR LF: not storable
  const std::string text = Lines(1, 4) + bad + Lines(6, 8).substr(Lines(0, 0).size());
  input = text;
  CliResult r = Run({u"import", u"-"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.out.find("line\tresult\tid\tdetail\n2\tadded\t1\t\n3\tadded\t2\t\n4\tadded\t3\t\n"
                           "5\trefused\t\tthe store refused it: E_INVALIDARG"))
      << r.out;
  EXPECT_NE(std::string::npos, r.err.find("stopped at line 5")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("4 lines: 3 added, 0 found, 1 refused")) << r.err;
  EXPECT_EQ(3u, other_->GetUidCount() + other_->GetDeletedUidCount());

  r = Run({u"import", u"--keep-going", u"-"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("4\tfound\t3\t\n5\trefused\t")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("6\tadded\t4\t\n7\tadded\t5\t\n")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("6 lines: 2 added, 3 found, 1 refused")) << r.err;
}

// A file whose lines repeat, live and deleted ones, imported twice: one record per key and
// state, whether the repeat is in the same batch, a later batch or a later import.
TEST_F(BatchImportTest, RepeatedLinesAreOneRecordEach) {
  UseSharedStore();
  const std::string live = "1\tl\t2012-01-01T00:00:00Z\tlive\n";
  const std::string gone = "1\td\t2012-01-01T00:00:00Z\tdeleted\n";
  const std::string both = "1\tl\t2012-01-01T00:00:00Z\tdeleted\n";  // its key is live
  input = Lines(0, 0) + gone + live + gone + both + live;
  CliResult r = Run({u"import", u"-"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("line\tresult\tid\tdetail\n2\tadded\t1\t\n3\tadded\t2\t\n4\tfound\t1\t\n"
            "5\tfound\t2\ta live record has this key: it stays live\n6\tfound\t2\t\n",
            r.out);
  r = Run({u"import", u"-"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("5 lines: 0 added, 5 found, 0 refused")) << r.err;
  EXPECT_EQ(1u, other_->GetUidCount());
  EXPECT_EQ(1u, other_->GetDeletedUidCount());
}

// An in-memory store that counts its refreshes: one per call that reaches the table.
class CCountingStore : public kiv::CUidStore {
 public:
  int refreshes = 0;

 protected:
  HRESULT Refresh() override {
    ++refreshes;
    return S_FALSE;
  }
};

// Identifiers running out in the middle of an import with --keep-going: every line that needs
// one is refused with it, and the batches are not sent again once per refused line.
TEST_F(BatchImportTest, IdentifiersRunningOutRefuseTheRestWithoutACallPerLine) {
  auto owned = std::make_unique<CCountingStore>();
  CCountingStore* counting = owned.get();
  counting->lastId = UINT64_MAX - 3;
  kiv::CKivUidTsb* object = new kiv::CKivUidTsb(std::move(owned));
  Env().connect = [&](IKivUidTsb** store) {
    object->AddRef();
    *store = object;
    return S_OK;
  };
  input = Lines(0, 3000);
  const CliResult r = Run({u"import", u"--keep-going", u"-"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("3000 lines: 3 added, 0 found, 2997 refused")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\n3000\trefused\t")) << r.out.substr(0, 300);
  // Batches of 64, 128, ... 2048 and the rest: each sent at most twice.
  EXPECT_LE(counting->refreshes, 2 * 7) << "calls to the store";
  EXPECT_EQ(0u, object->Release());
}

// IKivUidTsb of an object that has no bulk interface (a server built before it): every call
// goes to `inner`, QueryInterface answers IKivUidTsb and IUnknown only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class COnlyIKivUidTsb final : public IKivUidTsb {
 public:
  explicit COnlyIKivUidTsb(IKivUidTsb* inner) : inner_(inner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IKivUidTsb)) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE GetUidCount(LONG* c) override { return inner_->GetUidCount(c); }
  HRESULT STDMETHODCALLTYPE GetDeletedUidCount(LONG* c) override {
    return inner_->GetDeletedUidCount(c);
  }
  HRESULT STDMETHODCALLTYPE AddUid(LONG r, LONG k, BSTR n, DATE t1, DATE t2, LONGLONG* id) override {
    ++adds;
    return inner_->AddUid(r, k, n, t1, t2, id);
  }
  HRESULT STDMETHODCALLTYPE GetUidList(VARIANT* ids) override { return inner_->GetUidList(ids); }
  HRESULT STDMETHODCALLTYPE FindUid(LONG r, LONG k, BSTR n, DATE t1, LONGLONG* id) override {
    return inner_->FindUid(r, k, n, t1, id);
  }
  HRESULT STDMETHODCALLTYPE GetUidInfo(LONGLONG id, LONG* k, BSTR* n, DATE* t1, DATE* t2) override {
    return inner_->GetUidInfo(id, k, n, t1, t2);
  }
  HRESULT STDMETHODCALLTYPE DeleteUid(LONGLONG id, VARIANT_BOOL p) override {
    return inner_->DeleteUid(id, p);
  }
  HRESULT STDMETHODCALLTYPE GetDeletedUidList(VARIANT* ids) override {
    return inner_->GetDeletedUidList(ids);
  }
  HRESULT STDMETHODCALLTYPE IsUidDeleted(LONGLONG id, LONG* d) override {
    return inner_->IsUidDeleted(id, d);
  }
  HRESULT STDMETHODCALLTYPE DeleteUids(VARIANT* ids, VARIANT_BOOL p) override {
    return inner_->DeleteUids(ids, p);
  }
  HRESULT STDMETHODCALLTYPE UpdateUid(LONGLONG id, LONG k, BSTR n, DATE t1, LONGLONG* o) override {
    return inner_->UpdateUid(id, k, n, t1, o);
  }
  HRESULT STDMETHODCALLTYPE SetUidState(LONGLONG id, LONG m, LONG s) override {
    return inner_->SetUidState(id, m, s);
  }
  HRESULT STDMETHODCALLTYPE Flush(VARIANT* r) override { return inner_->Flush(r); }

  int adds = 0;

 private:
  IKivUidTsb* inner_;
  ULONG refs_ = 1;
};
#pragma GCC diagnostic pop

TEST_F(BatchImportTest, AStoreWithoutTheBulkInterfaceIsServedLineByLine) {
  COnlyIKivUidTsb old(Store());
  Env().connect = [&](IKivUidTsb** store) {
    old.AddRef();
    *store = &old;
    return S_OK;
  };
  input = Lines(0, 4);
  const CliResult r = Run({u"import", u"-"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("line\tresult\tid\tdetail\n2\tadded\t1\t\n3\tadded\t2\t\n4\tadded\t3\t\n5\tadded\t4\t\n",
            r.out);
  EXPECT_EQ(4, old.adds);
  LONG deleted = 0;
  EXPECT_HR(S_OK, Store()->IsUidDeleted(1, &deleted));
  EXPECT_EQ(1, deleted) << "line 2 says deleted";
}

}  // namespace
