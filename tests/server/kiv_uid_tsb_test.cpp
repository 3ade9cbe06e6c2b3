// CKivUidTsb: the argument checks in their order, the out-parameter clearing, and the
// conversions of names and identifier lists, over a store whose Refresh and Commit are
// scripted. Runs on both targets (oleaut32 under wine).
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "server/kiv_uid_tsb.h"
#include "tests/store/scripted_store.h"
#include "tests/support/hresult.h"

namespace {

using kiv::CKivUidTsb;
using kivtest::ScriptedStore;

// A refresh failure that no check gives: reaching the store's refresh shows as this code.
const HRESULT kRefreshFailed = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
// A non-null value that points at no string. It shows whether a call cleared an output, so it may
// only be compared, never read or freed.
const BSTR kJunkBstr = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x1230));

// A BSTR owned by the test.
struct Bstr {
  // Freed in the destructor, which is why copying is deleted: two holders would free one string
  // twice. Null text leaves it null, and SysFreeString accepts that.
  BSTR b;
  explicit Bstr(const char16_t* text) : b(plat::SysAllocString(text)) {}
  // Takes the length from the caller, so NULs inside the text are kept: u"ab\0cd" with 5 gives
  // five characters, where the constructor above would stop after two.
  Bstr(const char16_t* text, UINT length) : b(plat::SysAllocStringLen(text, length)) {}
  ~Bstr() { plat::SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

// A VARIANT owned by the test, cleared at the end.
struct Variant {
  // Tests write the tag and payload directly. What they put here by value belongs to this VARIANT
  // and must not be freed elsewhere; what a VT_BYREF tag points to stays with its owner.
  VARIANT v;
  // The tag must be valid from the start, because the destructor hands it to VariantClear whether
  // or not the test ever filled it.
  Variant() { plat::VariantInit(&v); }
  ~Variant() { plat::VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

// A one-dimensional array of `vt` with these 64-bit elements, from `lower`.
SAFEARRAY* MakeArray(VARTYPE vt, const std::vector<uint64_t>& items, LONG lower = 0) {
  // The element count comes first, then the lower bound: two items with lower 5 get the indexes 5
  // and 6.
  SAFEARRAYBOUND bound = {static_cast<ULONG>(items.size()), lower};
  SAFEARRAY* psa = plat::SafeArrayCreate(vt, 1, &bound);
  void* data = nullptr;
  // Failures are not reported here: the caller gets null, or an array whose elements were not
  // filled in.
  if (psa == nullptr || FAILED(plat::SafeArrayAccessData(psa, &data))) return psa;
  // A plain byte copy without conversion, so vt must be a type with 8-byte elements, such as VT_I8
  // or VT_UI8. An empty vector may have a null data pointer, which memcpy must not be given.
  if (!items.empty()) std::memcpy(data, items.data(), items.size() * sizeof(uint64_t));
  plat::SafeArrayUnaccessData(psa);
  return psa;
}

// Unpacks an identifier list that the object returned and checks its shape on the way: one
// dimension, lower bound 0, VT_UI8 elements. A VARIANT with another tag gives an empty vector, so
// a caller that expects identifiers fails at its comparison.
std::vector<uint64_t> Elements(const VARIANT& v) {
  std::vector<uint64_t> out;
  if (v.vt != (VT_ARRAY | VT_UI8)) return out;
  // Starts at -1 so that a bound call which writes nothing cannot pass for the expected lower
  // bound of 0.
  LONG lower = -1, upper = -1;
  EXPECT_EQ(1u, plat::SafeArrayGetDim(v.parray));
  EXPECT_HR(S_OK, plat::SafeArrayGetLBound(v.parray, 1, &lower));
  EXPECT_HR(S_OK, plat::SafeArrayGetUBound(v.parray, 1, &upper));
  EXPECT_EQ(0, lower);
  VARTYPE vt = VT_EMPTY;
  EXPECT_HR(S_OK, plat::SafeArrayGetVartype(v.parray, &vt));
  EXPECT_EQ(VT_UI8, vt);
  void* data = nullptr;
  if (FAILED(plat::SafeArrayAccessData(v.parray, &data))) return out;
  const uint64_t* items = static_cast<const uint64_t*>(data);
  // Both bounds are inclusive, hence the + 1: bounds 0 and 2 mean three elements. The copy has to
  // be made before the access is given up.
  out.assign(items, items + (upper - lower + 1));
  plat::SafeArrayUnaccessData(v.parray);
  return out;
}

// The object over a scripted store; the test holds the creator's reference.
class KivUidTsbTest : public ::testing::Test {
 protected:
  // Builds the object over a fresh store for each test. The raw pointer is taken before the move,
  // since the unique_ptr is null afterwards.
  void SetUp() override {
    auto owned = std::make_unique<ScriptedStore>();
    store = owned.get();
    object = new CKivUidTsb(std::move(owned));
  }
  // The final Release must give 0, so a test that leaves a reference behind fails here. It also
  // ends the store, so nothing may use `store` after it.
  void TearDown() override { EXPECT_EQ(0u, object->Release()); }

  // Puts a record straight into the store, past the object's argument checks. Unless told
  // otherwise it is live, with kind 7 and the times 1.0 and 2.0; a lookup has to use the same key
  // to match.
  uint64_t Load(uint64_t id, const char16_t* name, bool deleted = false, int32_t kind = 7) {
    return store->Load(id, kind, name, 1.0, 2.0, deleted);
  }

  // Not owned: the object owns the store, and this pointer is good only as long as the object
  // lives.
  ScriptedStore* store = nullptr;
  CKivUidTsb* object = nullptr;
};

// Out-parameters, filled with junk before each call.
struct Outs {
  // The start values are all different from the cleared ones (0, null, VT_EMPTY), so a cleared
  // output can be told from an untouched one.
  LONG l = 99;
  LONGLONG ll = 99;
  BSTR b = kJunkBstr;
  DATE d1 = 9.0;
  DATE d2 = 9.0;
  VARIANT v;
  // VT_I4 owns no memory, so the object may overwrite this VARIANT and nothing leaks.
  Outs() {
    v.vt = VT_I4;
    v.lVal = 99;
  }
};

// Runs a table of calls twice over. First the refresh is made to fail: a refused call shows its
// own code and no refresh, an accepted one shows kRefreshFailed and exactly one. Then the refresh
// works, and calls that match no record must give S_FALSE. At the end the single loaded record
// must be as it was.
TEST_F(KivUidTsbTest, ChecksRunInOrderAndLeaveTheOutputsCleared) {
  store->refreshResult = kRefreshFailed;
  // The accepted rows name this record, and the second table must leave it alone.
  Load(5, u"five");
  Bstr name(u"name");
  Variant i8Array, single, emptyArray, nullArray, validArray;
  // Holds the same bits as the valid list below, so only the signed element type can be the ground
  // for refusal.
  i8Array.v.vt = VT_ARRAY | VT_I8;
  i8Array.v.parray = MakeArray(VT_I8, {5});
  // The right element type and an identifier the store holds, but no array around it.
  single.v.vt = VT_UI8;
  single.v.ullVal = 5;
  emptyArray.v.vt = VT_ARRAY | VT_UI8;
  emptyArray.v.parray = MakeArray(VT_UI8, {});
  // The right tag with no array behind it, as opposed to emptyArray, which has an array of no
  // elements.
  nullArray.v.vt = VT_ARRAY | VT_UI8;
  nullArray.v.parray = nullptr;
  validArray.v.vt = VT_ARRAY | VT_UI8;
  validArray.v.parray = MakeArray(VT_UI8, {5});
  // In loneCrLf the b separates the CR from the LF, so the text has both characters but not the
  // pair that is refused.
  Bstr empty(u""), tab(u"a\tb"), crlf(u"a\r\nb"), loneCrLf(u"a\rb\nc");
  const DATE nan = std::numeric_limits<double>::quiet_NaN();
  // Other tags: no array, an array of other elements, a reference to a VARIANT.
  Variant emptyTag, bstrTag, ui4Array, variantArray, variantRef;
  // Allocated rather than a literal, because the Variant frees it at the end. Its text reads as
  // the identifier 5, yet no conversion from text is expected.
  bstrTag.v.vt = VT_BSTR;
  bstrTag.v.bstrVal = plat::SysAllocString(u"5");
  SAFEARRAYBOUND one = {1, 0};
  ui4Array.v.vt = VT_ARRAY | VT_UI4;
  ui4Array.v.parray = plat::SafeArrayCreate(VT_UI4, 1, &one);
  variantArray.v.vt = VT_ARRAY | VT_VARIANT;
  variantArray.v.parray = plat::SafeArrayCreate(VT_VARIANT, 1, &one);
  // Refers to a list that would be accepted if passed itself, so the refusal is due to the extra
  // level of reference. Clearing this VARIANT leaves validArray alone, so the array is destroyed
  // once.
  variantRef.v.vt = VT_BYREF | VT_VARIANT;
  variantRef.v.pvarVal = &validArray.v;

  using Call = std::function<HRESULT(IKivUidTsb*, Outs&)>;
  // One row of the tables: a call, the result it must give, whether it gets as far as the store's
  // refresh, and the outputs it must have cleared.
  struct Case {
    const char* what;
    // The lambdas capture the test's locals by reference and get fresh outputs for each run. A row
    // decides which outputs it passes.
    Call call;
    HRESULT hr;
    bool reachesRefresh;
    const char* cleared;  // outputs that must read as cleared afterwards: l ll b d1 d2 v
  };
  // Rows with two bad arguments fix which check comes first: GetUidInfo and IsUidDeleted with
  // identifier 0 and null outputs give E_POINTER, not E_INVALIDARG. Outputs are cleared even when
  // a later check refuses the call, so AddUid with a null name still sets its identifier to 0. The
  // rules differ by method: a time1 of 0 is refused by AddUid but accepted by FindUid and
  // UpdateUid. Flush leaves the VARIANT it is given untouched.
  const Case cases[] = {
      {"AddUid null id", [&](IKivUidTsb* p, Outs&) { return p->AddUid(0, 1, name.b, 1, 2, nullptr); },
       E_POINTER, false, ""},
      {"AddUid null name", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, nullptr, 1, 2, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid time1 0", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, name.b, 0, 2, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid time2 0", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, name.b, 1, 0, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid time1 -0.0", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, name.b, -0.0, 2, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid empty name", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, empty.b, 1, 2, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid name with a tab", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, tab.b, 1, 2, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid name with CR LF", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, crlf.b, 1, 2, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid lone CR and LF pass",
       [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, loneCrLf.b, 1, 2, &o.ll); },
       kRefreshFailed, true, "ll"},
      // Times that the data file cannot keep are refused before anything is done.
      {"AddUid NaN times", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, name.b, nan, nan, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid times beyond the calendar",
       [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, name.b, 1e300, -1e300, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid time2 beyond the calendar",
       [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, name.b, 1, 2958466.0, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"AddUid passes", [&](IKivUidTsb* p, Outs& o) { return p->AddUid(0, 1, name.b, 1, 2, &o.ll); },
       kRefreshFailed, true, "ll"},
      {"FindUid null id", [&](IKivUidTsb* p, Outs&) { return p->FindUid(0, 1, name.b, 1, nullptr); },
       E_POINTER, false, ""},
      {"FindUid checks no name", [&](IKivUidTsb* p, Outs& o) { return p->FindUid(0, 1, nullptr, 0, &o.ll); },
       kRefreshFailed, true, "ll"},
      {"FindUid NaN time1", [&](IKivUidTsb* p, Outs& o) { return p->FindUid(0, 7, name.b, nan, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"GetUidInfo all null before id 0",
       [&](IKivUidTsb* p, Outs&) { return p->GetUidInfo(0, nullptr, nullptr, nullptr, nullptr); },
       E_POINTER, false, ""},
      {"GetUidInfo id 0", [&](IKivUidTsb* p, Outs& o) { return p->GetUidInfo(0, &o.l, &o.b, &o.d1, &o.d2); },
       E_INVALIDARG, false, "l b d1 d2"},
      {"GetUidInfo id 0, name only",
       [&](IKivUidTsb* p, Outs& o) { return p->GetUidInfo(0, nullptr, &o.b, nullptr, nullptr); },
       E_INVALIDARG, false, "b"},
      {"GetUidInfo passes", [&](IKivUidTsb* p, Outs& o) { return p->GetUidInfo(5, &o.l, &o.b, &o.d1, &o.d2); },
       kRefreshFailed, true, "l b d1 d2"},
      {"GetUidList null", [&](IKivUidTsb* p, Outs&) { return p->GetUidList(nullptr); }, E_POINTER,
       false, ""},
      {"GetUidList passes", [&](IKivUidTsb* p, Outs& o) { return p->GetUidList(&o.v); },
       kRefreshFailed, true, "v"},
      {"GetDeletedUidList null", [&](IKivUidTsb* p, Outs&) { return p->GetDeletedUidList(nullptr); },
       E_POINTER, false, ""},
      {"GetDeletedUidList passes", [&](IKivUidTsb* p, Outs& o) { return p->GetDeletedUidList(&o.v); },
       kRefreshFailed, true, "v"},
      {"DeleteUid id 0", [&](IKivUidTsb* p, Outs&) { return p->DeleteUid(0, VARIANT_TRUE); },
       E_INVALIDARG, false, ""},
      {"DeleteUid passes", [&](IKivUidTsb* p, Outs&) { return p->DeleteUid(5, VARIANT_FALSE); },
       kRefreshFailed, true, ""},
      {"IsUidDeleted null before id 0", [&](IKivUidTsb* p, Outs&) { return p->IsUidDeleted(0, nullptr); },
       E_POINTER, false, ""},
      {"IsUidDeleted id 0", [&](IKivUidTsb* p, Outs& o) { return p->IsUidDeleted(0, &o.l); },
       E_INVALIDARG, false, "l"},
      {"IsUidDeleted passes", [&](IKivUidTsb* p, Outs& o) { return p->IsUidDeleted(5, &o.l); },
       kRefreshFailed, true, "l"},
      {"DeleteUids null", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(nullptr, VARIANT_FALSE); },
       E_INVALIDARG, false, ""},
      {"DeleteUids VT_ARRAY|VT_I8", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&i8Array.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids single VT_UI8", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&single.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids empty array", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&emptyArray.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids null array", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&nullArray.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids VT_EMPTY", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&emptyTag.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids VT_BSTR", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&bstrTag.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids VT_ARRAY|VT_UI4", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&ui4Array.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids VT_ARRAY|VT_VARIANT", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&variantArray.v, 0); },
       E_INVALIDARG, false, ""},
      {"DeleteUids VT_BYREF|VT_VARIANT of a valid list",
       [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&variantRef.v, 0); }, E_INVALIDARG, false, ""},
      {"DeleteUids passes", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&validArray.v, 0); },
       kRefreshFailed, true, ""},
      {"UpdateUid id 0", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(0, 1, name.b, 1, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"UpdateUid null idOut is no E_POINTER",
       [&](IKivUidTsb* p, Outs&) { return p->UpdateUid(5, 1, name.b, 1, nullptr); }, E_INVALIDARG,
       false, ""},
      {"UpdateUid kind 0", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 0, name.b, 1, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"UpdateUid null name", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 1, nullptr, 1, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"UpdateUid empty name", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 1, empty.b, 1, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"UpdateUid name with a tab", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 1, tab.b, 1, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"UpdateUid name with CR LF", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 1, crlf.b, 1, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"UpdateUid NaN time1", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 1, name.b, nan, &o.ll); },
       E_INVALIDARG, false, "ll"},
      {"UpdateUid time1 0 passes", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 1, name.b, 0, &o.ll); },
       kRefreshFailed, true, "ll"},
      {"UpdateUid passes", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(5, 1, name.b, 1, &o.ll); },
       kRefreshFailed, true, "ll"},
      {"SetUidState id 0", [&](IKivUidTsb* p, Outs&) { return p->SetUidState(0, 1, 1); },
       E_INVALIDARG, false, ""},
      {"SetUidState mask 0", [&](IKivUidTsb* p, Outs&) { return p->SetUidState(5, 0, 1); },
       E_INVALIDARG, false, ""},
      {"SetUidState passes", [&](IKivUidTsb* p, Outs&) { return p->SetUidState(5, 1, 1); },
       kRefreshFailed, true, ""},
      {"Flush", [&](IKivUidTsb* p, Outs& o) { return p->Flush(&o.v); }, kRefreshFailed, true, ""},
  };
  // Runs one row with fresh junk outputs and compares the result, the number of refreshes and each
  // output. Both tables use it; it reads the store's state at the time of the call.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    Outs o;
    // The store's counter runs on over all rows, so only the difference belongs to this one.
    const int refreshesBefore = store->refreshCalls;
    EXPECT_HR(c.hr, c.call(object, o));
    EXPECT_EQ(c.reachesRefresh ? 1 : 0, store->refreshCalls - refreshesBefore);
    // The blanks at both ends make the search match whole words: "ll" becomes " ll ", in which " l
    // " is not found, so l is not mistaken for cleared.
    const std::string cleared = std::string(" ") + c.cleared + " ";
    auto isCleared = [&](const char* field) {
      return cleared.find(std::string(" ") + field + " ") != std::string::npos;
    };
    // An output that the row does not list must still hold its junk, so a missing clear and an
    // unexpected write both fail.
    EXPECT_EQ(isCleared("l") ? 0 : 99, o.l);
    EXPECT_EQ(isCleared("ll") ? 0 : 99, o.ll);
    EXPECT_EQ(isCleared("b") ? nullptr : kJunkBstr, o.b);
    EXPECT_EQ(isCleared("d1") ? 0.0 : 9.0, o.d1);
    EXPECT_EQ(isCleared("d2") ? 0.0 : 9.0, o.d2);
    EXPECT_EQ(isCleared("v") ? VARTYPE{VT_EMPTY} : VARTYPE{VT_I4}, o.v.vt);
  };
  // All rows share one object and store. That works because a row ends at an argument check or at
  // the failing refresh, before the table can change.
  for (const Case& c : cases) check(c);

  // With a working store: identifiers it does not hold, keys that match nothing, and a list of
  // a million unknown identifiers find nothing and change nothing.
  store->refreshResult = S_FALSE;
  Variant unknown, huge;
  // A list may contain what a single call may not: the 0 here does not make it invalid, though
  // DeleteUid(0) is refused. It also has 6 twice and two values with the top bit set, which are
  // negative as a LONGLONG.
  unknown.v.vt = VT_ARRAY | VT_UI8;
  unknown.v.parray = MakeArray(VT_UI8, {6, 0, ~0ull, 0x8000000000000000ull, 6});
  std::vector<uint64_t> many(1000000);
  // Gives 6 to 1000005, which leaves out 5, the one identifier the store holds.
  for (size_t i = 0; i < many.size(); ++i) many[i] = 6 + i;
  huge.v.vt = VT_ARRAY | VT_UI8;
  huge.v.parray = MakeArray(VT_UI8, many);
  Bstr fiveName(u"five");
  // As unsigned values these are ~0 and 0x8000000000000000. They are not 0, so they pass the
  // argument check and are merely unknown.
  const LONGLONG minusOne = -1, lowest = std::numeric_limits<LONGLONG>::min();
  // These calls pass the checks, reach the refresh and match nothing: S_FALSE, with the outputs
  // cleared all the same. The last row shows that FindUid accepts a name with a tab, which AddUid
  // refuses; it simply finds no record.
  const Case nothing[] = {
      {"GetUidInfo unknown id", [&](IKivUidTsb* p, Outs& o) { return p->GetUidInfo(6, &o.l, &o.b, &o.d1, &o.d2); },
       S_FALSE, true, "l b d1 d2"},
      {"GetUidInfo id -1", [&](IKivUidTsb* p, Outs& o) { return p->GetUidInfo(minusOne, &o.l, &o.b, &o.d1, &o.d2); },
       S_FALSE, true, "l b d1 d2"},
      {"IsUidDeleted lowest id", [&](IKivUidTsb* p, Outs& o) { return p->IsUidDeleted(lowest, &o.l); },
       S_FALSE, true, "l"},
      {"DeleteUid unknown id", [&](IKivUidTsb* p, Outs&) { return p->DeleteUid(6, VARIANT_TRUE); },
       S_FALSE, true, ""},
      {"DeleteUid id -1", [&](IKivUidTsb* p, Outs&) { return p->DeleteUid(minusOne, VARIANT_FALSE); },
       S_FALSE, true, ""},
      {"DeleteUids unknown ids and 0", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&unknown.v, VARIANT_TRUE); },
       S_FALSE, true, ""},
      {"DeleteUids a million unknown ids", [&](IKivUidTsb* p, Outs&) { return p->DeleteUids(&huge.v, 0); },
       S_FALSE, true, ""},
      {"UpdateUid unknown id", [&](IKivUidTsb* p, Outs& o) { return p->UpdateUid(6, 1, name.b, 1, &o.ll); },
       S_FALSE, true, "ll"},
      {"SetUidState unknown id", [&](IKivUidTsb* p, Outs&) { return p->SetUidState(minusOne, 1, 1); },
       S_FALSE, true, ""},
      {"FindUid name with a tab", [&](IKivUidTsb* p, Outs& o) { return p->FindUid(0, 7, tab.b, 1, &o.ll); },
       S_FALSE, true, "ll"},
  };
  for (const Case& c : nothing) check(c);

  // Nothing changed: the one record as it was loaded, nothing to save.
  EXPECT_EQ(1u, store->GetUidCount());
  EXPECT_EQ(0u, store->GetDeletedUidCount());
  const kiv::UidRecord five = store->Get(5);
  EXPECT_EQ(5u, five.id);
  EXPECT_EQ(7, five.kind);
  EXPECT_EQ(u"five", five.name);
  EXPECT_EQ(1.0, five.time1);
  EXPECT_FALSE(five.deleted);
  // No call has saved anything, not even the Flush row of the first table: its failed refresh kept
  // it from committing.
  EXPECT_EQ(0, store->commitCalls);
  // The fields below are read directly, so the table's lock is held. It is let go at the end of
  // the body, before TearDown destroys the store.
  plat::CriticalSectionLock lock(store->tableLock);
  EXPECT_FALSE(store->dirty);
  // Still the identifier of the loaded record: the refused AddUid calls used up no new one.
  EXPECT_EQ(5u, store->lastId);
}

// A count is never answered from a table that could not be brought up to date: the failed
// refresh's result, and 0.
TEST_F(KivUidTsbTest, CountsGiveTheLow32BitsAndAFailedRefreshsResult) {
  // There is nowhere to put a count, so both calls refuse a null pointer.
  EXPECT_HR(E_POINTER, object->GetUidCount(nullptr));
  EXPECT_HR(E_POINTER, object->GetDeletedUidCount(nullptr));
  Load(1, u"a");
  Load(2, u"b", true);
  Load(3, u"c", true);
  LONG count = -1;
  // One live and two deleted records: the two counts do not overlap.
  EXPECT_HR(S_OK, object->GetUidCount(&count));
  EXPECT_EQ(1, count);
  EXPECT_HR(S_OK, object->GetDeletedUidCount(&count));
  EXPECT_EQ(2, count);
  store->refreshResult = kRefreshFailed;
  // Set to a value that is no count here, so that the 0 below must have been written by the
  // failing call.
  count = -1;
  EXPECT_HR(kRefreshFailed, object->GetUidCount(&count));
  EXPECT_EQ(0, count);
  count = -1;
  EXPECT_HR(kRefreshFailed, object->GetDeletedUidCount(&count));
  EXPECT_EQ(0, count);
  store->refreshResult = S_FALSE;
  {
    // Totals of this size are written straight into the store, since loading so many records is
    // not practical. The lock guards these fields, and the block releases it before the calls.
    plat::CriticalSectionLock lock(store->tableLock);
    // The low 32 bits of 0x100000005 are 5, which is what the caller gets below.
    store->liveCount = 0x100000005ull;
    // All 32 low bits set read as -1 in a signed LONG; the count is cut off, not capped or
    // refused.
    store->deletedCount = 0xFFFFFFFFull;
  }
  EXPECT_HR(S_OK, object->GetUidCount(&count));
  EXPECT_EQ(5, count);
  EXPECT_HR(S_OK, object->GetDeletedUidCount(&count));
  EXPECT_EQ(-1, count);
}

// Checks which interfaces the object gives out and that each successful query adds exactly one
// reference. The object starts with the creator's single reference, and the test ends with that
// one again.
TEST_F(KivUidTsbTest, QueryInterfaceAndReferences) {
  struct Case {
    const IID* iid;
    HRESULT hr;
  };
  const IID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The class identifier is a known GUID but names no interface, so it must be refused like the
  // made-up one.
  const Case cases[] = {
      {&IID_IUnknown, S_OK},
      {&IID_IKivUidTsb, S_OK},
      {&CLSID_KivUidTsb, E_NOINTERFACE},
      {&other, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Not null, so that a refused query can be seen to set the pointer to null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_HR(c.hr, object->QueryInterface(*c.iid, &p));
    if (SUCCEEDED(c.hr)) {
      // Both accepted identifiers must lead to the same pointer. COM requires this for IUnknown,
      // which is used to compare objects.
      EXPECT_EQ(static_cast<IKivUidTsb*>(object), p);
      EXPECT_EQ(1u, static_cast<IUnknown*>(p)->Release());  // QueryInterface added one
    } else {
      EXPECT_EQ(nullptr, p);
    }
  }
  EXPECT_HR(E_POINTER, object->QueryInterface(IID_IKivUidTsb, nullptr));
  EXPECT_EQ(2u, object->AddRef());
  EXPECT_EQ(1u, object->Release());
}

// Uses no fixture: the test needs its own store type and makes the last Release itself, which
// TearDown would otherwise do.
TEST(KivUidTsb, TheLastReleaseDestroysTheObjectWithItsStore) {
  // Reports its own destruction through a flag that belongs to the test and so outlives the store.
  struct WatchedStore : ScriptedStore {
    bool* destroyed;
    explicit WatchedStore(bool* flag) : destroyed(flag) {}
    ~WatchedStore() override { *destroyed = true; }
  };
  bool destroyed = false;
  CKivUidTsb* object = new CKivUidTsb(std::make_unique<WatchedStore>(&destroyed));
  // A second reference makes the next Release one that must not destroy anything.
  object->AddRef();
  EXPECT_EQ(1u, object->Release());
  EXPECT_FALSE(destroyed);
  // The object is gone after this call, so only the flag may be looked at.
  EXPECT_EQ(0u, object->Release());
  EXPECT_TRUE(destroyed);
}

// Adds the same record with two different first arguments. If that argument were part of the key,
// the second AddUid would create a new record instead of finding the first.
TEST_F(KivUidTsbTest, TheFirstArgumentOfAddUidPlaysNoPart) {
  Bstr name(u"name");
  LONGLONG id = -1;
  EXPECT_HR(S_OK, object->AddUid(5, 7, name.b, 1.5, 2.5, &id));
  EXPECT_EQ(1, id);
  id = -1;
  // S_FALSE here means that the record already existed; the output then holds its identifier, 1.
  EXPECT_HR(S_FALSE, object->AddUid(9, 7, name.b, 1.5, 2.5, &id));
  EXPECT_EQ(1, id);
  // The kind is 7, from the second argument, not the 5 or 9 passed first.
  EXPECT_EQ(7, store->Get(1).kind);
  id = -1;
  EXPECT_HR(S_OK, object->FindUid(123, 7, name.b, 1.5, &id));
  EXPECT_EQ(1, id);
  EXPECT_HR(S_FALSE, object->FindUid(7, 123, name.b, 1.5, &id));  // the second LONG is the kind
  EXPECT_EQ(0, id);
}

// A BSTR carries its own length and may contain NULs, but names count only up to the first one.
// The test follows this through AddUid, FindUid, GetUidInfo and UpdateUid.
TEST_F(KivUidTsbTest, NamesStopAtTheirFirstNul) {
  Bstr embedded(u"ab\0cd", 5);
  // Makes sure the argument really has characters behind its NUL; without them the test would
  // prove nothing.
  ASSERT_EQ(5u, plat::SysStringLen(embedded.b));
  LONGLONG id = 0;
  ASSERT_HR(S_OK, object->AddUid(0, 1, embedded.b, 1.0, 2.0, &id));
  EXPECT_EQ(u"ab", store->Get(static_cast<uint64_t>(id)).name);
  Bstr plain(u"ab");
  LONGLONG found = 0;
  // The shortened name is also the key: a search for plain "ab" finds the record.
  EXPECT_HR(S_OK, object->FindUid(0, 1, plain.b, 1.0, &found));
  EXPECT_EQ(id, found);

  BSTR name = nullptr;
  ASSERT_HR(S_OK, object->GetUidInfo(id, nullptr, &name, nullptr, nullptr));
  // The returned BSTR is 2 long, not 5, so the tail is dropped and not merely hidden behind the
  // NUL.
  EXPECT_EQ(2u, plat::SysStringLen(name));
  EXPECT_EQ(std::u16string(u"ab"), plat::BstrChars(name));
  plat::SysFreeString(name);

  Bstr update(u"xy\0zz", 5);
  LONGLONG idOut = 0;
  // A time1 of 0.0 is allowed here, unlike in AddUid. The record keeps its identifier, and the
  // name is cut to "xy".
  EXPECT_HR(S_OK, object->UpdateUid(id, 1, update.b, 0.0, &idOut));
  EXPECT_EQ(id, idOut);
  EXPECT_EQ(u"xy", store->Get(static_cast<uint64_t>(id)).name);
  // A name that is nothing but its NUL is empty.
  Bstr leadingNul(u"\0abc", 4);
  // The BSTR is 4 long, but its name ends before the first character, so it is refused like an
  // empty one.
  EXPECT_HR(E_INVALIDARG, object->AddUid(0, 1, leadingNul.b, 1.0, 2.0, &idOut));
}

TEST_F(KivUidTsbTest, GetUidInfoFillsThePresentOutputs) {
  // Loaded directly to get a negative kind and two times that cannot be confused with each other.
  store->Load(4, -3, u"four", 1.25, 2.5);
  store->Load(6, 2, u"", 3.0, 4.0);  // as a load may give it

  LONG kind = 99;
  BSTR name = kJunkBstr;
  DATE t1 = 9.0, t2 = 9.0;
  ASSERT_HR(S_OK, object->GetUidInfo(4, &kind, &name, &t1, &t2));
  EXPECT_EQ(-3, kind);
  EXPECT_EQ(std::u16string(u"four"), plat::BstrChars(name));
  EXPECT_EQ(1.25, t1);
  EXPECT_EQ(2.5, t2);
  plat::SysFreeString(name);

  name = kJunkBstr;
  // Outputs that are passed as null are skipped; the others are still filled.
  ASSERT_HR(S_OK, object->GetUidInfo(4, nullptr, &name, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"four"), plat::BstrChars(name));
  plat::SysFreeString(name);

  t2 = 9.0;
  ASSERT_HR(S_OK, object->GetUidInfo(4, nullptr, nullptr, nullptr, &t2));
  EXPECT_EQ(2.5, t2);

  name = nullptr;
  ASSERT_HR(S_OK, object->GetUidInfo(6, nullptr, &name, nullptr, nullptr));
  ASSERT_NE(nullptr, name);  // an empty name is an empty BSTR, not a null one
  EXPECT_EQ(0u, plat::SysStringLen(name));
  plat::SysFreeString(name);

  // Fill all outputs with junk again: the unknown identifier 5 has to clear each of them, not just
  // return S_FALSE.
  kind = 99;
  name = kJunkBstr;
  t1 = t2 = 9.0;
  EXPECT_HR(S_FALSE, object->GetUidInfo(5, &kind, &name, &t1, &t2));
  EXPECT_EQ(0, kind);
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(0.0, t1);
  EXPECT_EQ(0.0, t2);

  // No memory for the name: every output stays cleared.
  plat::fault::ScopedFault f("SysAllocStringLen", ERROR_OUTOFMEMORY);
  // The record exists, so its kind and times are at hand when the name allocation fails. The
  // caller must still get none of them, as a failed call leaves no partial answer.
  kind = 99;
  name = kJunkBstr;
  t1 = t2 = 9.0;
  EXPECT_HR(E_OUTOFMEMORY, object->GetUidInfo(4, &kind, &name, &t1, &t2));
  EXPECT_EQ(0, kind);
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(0.0, t1);
  EXPECT_EQ(0.0, t2);
}

// Checks the form of the returned lists, their order, and what happens to the VARIANT they are
// written to.
TEST_F(KivUidTsbTest, ListsArePackedIntoOneDimensionalUi8Arrays) {
  Variant ids;
  // No identifiers means no array at all: the VARIANT stays VT_EMPTY, so a caller must look at the
  // result or the tag before using parray.
  EXPECT_HR(S_FALSE, object->GetUidList(&ids.v));  // empty store
  EXPECT_EQ(VT_EMPTY, ids.v.vt);
  EXPECT_HR(S_FALSE, object->GetDeletedUidList(&ids.v));
  EXPECT_EQ(VT_EMPTY, ids.v.vt);

  Load(3, u"a");
  Load(10, u"b", true);
  // With the top bit set this is negative as a signed number. The list is expected in unsigned
  // order, after 3; a signed order would put it first.
  Load(0x8000000000000001ull, u"c");
  Load(0x8000000000000002ull, u"d");
  ASSERT_HR(S_OK, object->GetUidList(&ids.v));
  ASSERT_EQ(VT_ARRAY | VT_UI8, ids.v.vt);
  EXPECT_EQ((std::vector<uint64_t>{3, 0x8000000000000001ull, 0x8000000000000002ull}),
            Elements(ids.v));
  // The test has to release the array itself before it uses the VARIANT again, because the object
  // overwrites the contents without freeing them.
  ASSERT_HR(S_OK, plat::VariantClear(&ids.v));

  ASSERT_HR(S_OK, object->GetDeletedUidList(&ids.v));
  EXPECT_EQ((std::vector<uint64_t>{10}), Elements(ids.v));
  ASSERT_HR(S_OK, plat::VariantClear(&ids.v));

  // Whatever the VARIANT held is not freed: it is the caller's still.
  BSTR held = plat::SysAllocString(u"held");
  // From here two names refer to one string. After the call the VARIANT holds the array, and only
  // `held` still leads to the string, which the test frees.
  ids.v.vt = VT_BSTR;
  ids.v.bstrVal = held;
  ASSERT_HR(S_OK, object->GetUidList(&ids.v));
  EXPECT_EQ(VT_ARRAY | VT_UI8, ids.v.vt);
  EXPECT_EQ(std::u16string(u"held"), plat::BstrChars(held));
  plat::SysFreeString(held);
}

TEST_F(KivUidTsbTest, PackingFailures) {
  // One live record makes the list non-empty; with an empty store no array would be needed and the
  // faults would not be reached.
  Load(1, u"a");
  Variant ids;
  {
    // An array that cannot be created is no list: S_FALSE.
    plat::fault::ScopedFault f("SafeArrayCreate", ERROR_OUTOFMEMORY);
    // The caller sees the same result as for an empty store, not an out-of-memory code.
    EXPECT_HR(S_FALSE, object->GetUidList(&ids.v));
    EXPECT_EQ(VT_EMPTY, ids.v.vt);
  }
  {
    plat::fault::ScopedFault f("SafeArrayAccessData", ERROR_NOT_ENOUGH_MEMORY);
    // This step fails after the array was created. Unlike a failed creation, it is reported with
    // its own error code.
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), object->GetUidList(&ids.v));
    EXPECT_EQ(VT_EMPTY, ids.v.vt);  // and the array was destroyed
  }
  {
    // A failing list stays VT_EMPTY.
    store->refreshResult = E_OUTOFMEMORY;
    // The refresh's own code comes through unchanged.
    EXPECT_HR(E_OUTOFMEMORY, object->GetDeletedUidList(&ids.v));
    EXPECT_EQ(VT_EMPTY, ids.v.vt);
  }
}

// Passes lists of different shapes, some valid and some not, and reads the store to see which
// elements were taken. The deletions add up, so the expected sets grow from step to step.
TEST_F(KivUidTsbTest, DeleteUidsUnpacksItsArgument) {
  for (uint64_t id = 1; id <= 8; ++id) Load(id, u"r");
  // Reads the state of all eight records anew, so each comparison covers what the earlier steps
  // deleted as well.
  auto deletedOnes = [&] {
    std::vector<uint64_t> out;
    for (uint64_t id = 1; id <= 8; ++id) {
      if (store->Get(id).deleted) out.push_back(id);
    }
    return out;
  };

  Variant v;
  v.v.vt = VT_ARRAY | VT_UI8;
  // One identifier that is found is enough for S_OK; the unknown 99 and the second 2 do no harm.
  v.v.parray = MakeArray(VT_UI8, {2, 99, 2});
  EXPECT_HR(S_OK, object->DeleteUids(&v.v, VARIANT_FALSE));
  EXPECT_EQ((std::vector<uint64_t>{2}), deletedOnes());
  EXPECT_EQ(VT_ARRAY | VT_UI8, v.v.vt);  // the argument is only read
  // Frees the array and resets the tag, so the next step can fill the same VARIANT without
  // leaking.
  plat::VariantClear(&v.v);

  // The lower bound need not be 0.
  v.v.vt = VT_ARRAY | VT_UI8;
  // The indexes run from 5 to 6, so the count must be upper - lower + 1 = 2. Taking the upper
  // bound alone would give a wrong number.
  v.v.parray = MakeArray(VT_UI8, {3, 4}, 5);
  EXPECT_HR(S_OK, object->DeleteUids(&v.v, VARIANT_TRUE));
  EXPECT_TRUE(store->Get(3).purged);
  EXPECT_TRUE(store->Get(4).purged);
  plat::VariantClear(&v.v);

  // Only dimension 1 is counted: of a 2 x 3 array the first two elements in memory.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  SAFEARRAY* psa = plat::SafeArrayCreate(VT_UI8, 2, bounds);
  ASSERT_NE(nullptr, psa);
  void* data = nullptr;
  ASSERT_HR(S_OK, plat::SafeArrayAccessData(psa, &data));
  // Only 5 and 6 are to be deleted. The values 1, 7 and 8 behind them name live records, so
  // reading further would show in the set below.
  const uint64_t items[6] = {5, 6, 1, 7, 8, 1};
  std::memcpy(data, items, sizeof(items));
  plat::SafeArrayUnaccessData(psa);
  v.v.vt = VT_ARRAY | VT_UI8;
  v.v.parray = psa;
  EXPECT_HR(S_OK, object->DeleteUids(&v.v, VARIANT_FALSE));
  EXPECT_EQ((std::vector<uint64_t>{2, 3, 4, 5, 6}), deletedOnes());
  plat::VariantClear(&v.v);

  // A 3 x 0 array holds nothing: an empty list, not three elements read past its data.
  SAFEARRAYBOUND hollow[2] = {{3, 0}, {0, 0}};
  v.v.vt = VT_ARRAY | VT_UI8;
  v.v.parray = plat::SafeArrayCreate(VT_UI8, 2, hollow);
  ASSERT_NE(nullptr, v.v.parray);
  EXPECT_HR(E_INVALIDARG, object->DeleteUids(&v.v, VARIANT_FALSE));
  plat::VariantClear(&v.v);

  // An array of another element type under a VT_UI8 tag.
  v.v.vt = VT_ARRAY | VT_UI8;
  // The tag claims VT_UI8 while the array itself says VT_I8, so the tag alone does not decide.
  // Record 7 stays live for the next step.
  v.v.parray = MakeArray(VT_I8, {7});
  EXPECT_HR(E_INVALIDARG, object->DeleteUids(&v.v, VARIANT_FALSE));
  plat::VariantClear(&v.v);

  // A by-reference array is read through its reference.
  SAFEARRAY* referenced = MakeArray(VT_UI8, {7});
  v.v.vt = VT_ARRAY | VT_UI8 | VT_BYREF;
  v.v.pparray = &referenced;
  EXPECT_HR(S_OK, object->DeleteUids(&v.v, VARIANT_FALSE));
  EXPECT_TRUE(store->Get(7).deleted);
  // A reference that leads to no array is refused, like a null array passed by value.
  v.v.pparray = nullptr;
  EXPECT_HR(E_INVALIDARG, object->DeleteUids(&v.v, VARIANT_FALSE));
  // Resets the tag only. The array stays with the test and is used again below.
  plat::VariantInit(&v.v);

  // A null data pointer.
  void* saved = referenced->pvData;
  // Takes the data away by hand to get an array that has bounds but no elements behind them. The
  // pointer is put back afterwards so that the array is whole again.
  referenced->pvData = nullptr;
  v.v.vt = VT_ARRAY | VT_UI8;
  // From here the VARIANT owns the array, and the last VariantClear destroys it.
  v.v.parray = referenced;
  EXPECT_HR(E_INVALIDARG, object->DeleteUids(&v.v, VARIANT_FALSE));
  // A refused call must not leave the array locked, since a locked array cannot be destroyed by
  // its owner.
  EXPECT_EQ(0u, referenced->cLocks);
  referenced->pvData = saved;

  // Failures of the array calls are passed on.
  for (const char* call : {"SafeArrayGetVartype", "SafeArrayGetLBound", "SafeArrayGetUBound",
                           "SafeArrayAccessData"}) {
    SCOPED_TRACE(call);
    // Makes one of the array calls fail for this round only. The list is valid again by now, so
    // the expected code can come only from that call.
    plat::fault::ScopedFault f(call, ERROR_INVALID_DATA);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), object->DeleteUids(&v.v, VARIANT_FALSE));
    EXPECT_EQ(0u, referenced->cLocks);
  }
  // Record 8 appeared only in the uncounted part of the 2 x 3 array, so it must still be live.
  EXPECT_FALSE(store->Get(8).deleted);
  plat::VariantClear(&v.v);
}

// Follows two records through the state calls: record 2 is restored and deleted again, record 1 is
// purged.
TEST_F(KivUidTsbTest, StateAndDeletion) {
  Load(1, u"a");
  Load(2, u"b", true);
  LONG deleted = 99;
  EXPECT_HR(S_OK, object->IsUidDeleted(2, &deleted));
  EXPECT_EQ(1, deleted);
  EXPECT_HR(S_OK, object->IsUidDeleted(1, &deleted));
  EXPECT_EQ(0, deleted);
  deleted = 99;
  // Unknown is S_FALSE with 0, so the output alone cannot tell a live record from a missing one;
  // the result has to be checked.
  EXPECT_HR(S_FALSE, object->IsUidDeleted(3, &deleted));
  EXPECT_EQ(0, deleted);

  // A mask of 2 is not 0 and passes the argument check, but it leaves bit 0 out. Nothing changes,
  // hence S_FALSE and a record that is still deleted.
  EXPECT_HR(S_FALSE, object->SetUidState(2, 2, 0));  // only bit 0 of mask counts
  EXPECT_HR(S_OK, object->SetUidState(2, 1, 0));
  EXPECT_FALSE(store->Get(2).deleted);
  // Any non-zero purge is true.
  EXPECT_HR(S_OK, object->DeleteUid(1, VARIANT_BOOL{5}));
  EXPECT_TRUE(store->Get(1).purged);
  EXPECT_HR(S_OK, object->DeleteUid(2, VARIANT_FALSE));
  EXPECT_TRUE(store->Get(2).deleted);
  // Without purge the record is only marked as deleted.
  EXPECT_FALSE(store->Get(2).purged);
}

// Flush takes a VARIANT that it must not touch. The rows give it owned, null and meaningless
// contents, and each must lead to one commit and come back unchanged.
TEST_F(KivUidTsbTest, FlushBehavesTheSameWithAnyVariant) {
  BSTR text = plat::SysAllocString(u"kept");
  struct Case {
    VARTYPE vt;
    uint64_t value;
  };
  // The last row has a tag that is no valid type and a payload that is no usable pointer, so an
  // attempt to clear or follow it would not go unnoticed.
  const Case cases[] = {
      {VT_EMPTY, 0}, {VT_I4, 7}, {VT_UI8, 0xFFFFFFFFFFull}, {VT_ARRAY | VT_UI8, 0},
      {VT_BSTR, reinterpret_cast<uintptr_t>(text)}, {0xFFFF, 0x1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    // A bare VARIANT, not the Variant helper: the helper's destructor would clear these contents,
    // freeing `text` too early and handing VariantClear an invalid tag.
    VARIANT v;
    v.vt = c.vt;
    v.ullVal = c.value;
    const int commits = store->commitCalls;
    EXPECT_HR(S_OK, object->Flush(&v));
    // Commit is called each time, although no record was loaded or changed.
    EXPECT_EQ(commits + 1, store->commitCalls);
    EXPECT_TRUE(store->lastNotifyAll);
    EXPECT_EQ(c.vt, v.vt);  // neither read nor cleared
    EXPECT_EQ(c.value, v.ullVal);
  }
  EXPECT_HR(S_OK, object->Flush(nullptr));
  // A failed commit must reach the caller with its own code.
  store->commitResult = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  VARIANT v;
  plat::VariantInit(&v);
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_DISK_FULL), object->Flush(&v));
  // The string can still be read, so none of the calls freed it through the VT_BSTR row.
  EXPECT_EQ(std::u16string(u"kept"), plat::BstrChars(text));
  plat::SysFreeString(text);
}

}  // namespace
