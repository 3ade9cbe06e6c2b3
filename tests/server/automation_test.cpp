// The automation interface: its argument conversions (both targets), and on win64 the
// component object called through IDispatch only (GetIDsOfNames and Invoke, as a script engine
// calls it), with every identifier edge and the exceptions of bad arguments.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datetime/file_time.h"
#include "gtest/gtest.h"
#include "platform/automation.h"
#include "platform/text.h"
#include "server/automation_args.h"
#include "server/bulk_args.h"
#include "server/interface_args.h"
#include "server/kiv_uid_tsb.h"
#include "tests/store/scripted_store.h"
#include "tests/support/hresult.h"

namespace {

// Identifiers travel as decimal text because script numbers cannot hold the whole 64-bit range.
// Leading zeros pass in 007, but the 21-digit text is refused although its value is 1, so length
// counts as well as value. Zero parses here; it is the methods taking an id that refuse it, as the
// bad-argument cases for DeleteUid show.
TEST(AutomationIdText, ParsesEveryIdentifierUpTo2To64Minus1AndNothingElse) {
  struct Case {
    const char16_t* text;
    bool ok;
    uint64_t id;
  };
  const Case cases[] = {
      {u"1", true, 1},
      {u"9007199254740993", true, 9007199254740993ull},  // 2^53+1, no double holds it
      {u"9223372036854775808", true, 9223372036854775808ull},  // 2^63, no LONGLONG holds it
      {u"18446744073709551615", true, UINT64_MAX},
      {u"0", true, 0},
      {u"007", true, 7},
      {u"18446744073709551616", false, 0},  // 2^64
      {u"99999999999999999999", false, 0},
      {u"000000000000000000001", false, 0},  // 21 digits
      {u"", false, 0},
      {u"-1", false, 0},
      {u"+1", false, 0},
      {u" 1", false, 0},
      {u"1 ", false, 0},
      {u"1e3", false, 0},
      {u"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // The start value differs from the id of every case, so a parse that reports success without
    // writing its output fails the comparison below.
    uint64_t id = 12345;
    EXPECT_EQ(c.ok, kiv::ParseIdText(c.text, &id)) << plat::Utf16ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(c.id, id) << plat::Utf16ToUtf8(c.text);
    }
  }
  // Writing and reading back must be exact at the values where a double or a signed 64-bit integer
  // would lose the identifier.
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{9007199254740993ull},
                      uint64_t{9223372036854775808ull}, UINT64_MAX}) {
    uint64_t back = 0;
    ASSERT_TRUE(kiv::ParseIdText(kiv::IdText(id), &back));
    EXPECT_EQ(id, back);
  }
  EXPECT_EQ(u"18446744073709551615", kiv::IdText(UINT64_MAX));
}

// A one-dimensional array of `vt` with `n` elements from `lower` on, filled by `fill`, inside
// a VARIANT.
template <typename Fill>
VARIANT MakeArray(VARTYPE vt, ULONG n, Fill fill, LONG lower = 0) {
  // The bound holds the element count first, then the lower index. The returned VARIANT is the
  // owner of the array: the caller clears it or hands it to something that does. Failures are
  // reported with EXPECT because the fatal ASSERT macros cannot be used in a function that returns
  // a value.
  SAFEARRAYBOUND bound{n, lower};
  SAFEARRAY* a = plat::SafeArrayCreate(vt, 1, &bound);
  void* data = nullptr;
  EXPECT_HR(S_OK, plat::SafeArrayAccessData(a, &data));
  fill(data);
  plat::SafeArrayUnaccessData(a);
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_ARRAY | vt;
  V_ARRAY(&v) = a;
  return v;
}

// `v` with its tag replaced, the array inside unchanged.
VARIANT Retag(VARTYPE vt, VARIANT v) {
  // `v` is a bitwise copy that shares its array with the caller's VARIANT, so just one of the two
  // may be cleared. Changing the tag produces a VARIANT whose declared element type disagrees with
  // the type stored in the array.
  V_VT(&v) = vt;
  return v;
}

// An array whose upper bound lies past 2^31 - 1 (lower bound 2^31 - 1, two elements: the
// upper bound wraps to -2^31) holds its elements like any other: every list reader counts them
// from the bounds in the same 32-bit arithmetic that made them.
TEST(ArrayArguments, AnUpperBoundPast2To31CountsTheElementsExactly) {
  // The items' C++ type must have the size and layout of the element type `vt`, since they are
  // written straight into the array's memory: uint64_t for VT_UI8, int32_t for VT_I4.
  const auto make = [](VARTYPE vt, auto... items) {
    const auto fill = [&](void* data) {
      // The comma fold runs from left to right, so `i` places the items in their written order.
      size_t i = 0;
      ((static_cast<decltype(items)*>(data)[i++] = items), ...);
    };
    return MakeArray(vt, sizeof...(items), fill, 0x7FFFFFFF);
  };
  VARIANT ids = make(VT_UI8, uint64_t{5}, uint64_t{6});
  LONG upper = 0;
  ASSERT_HR(S_OK, plat::SafeArrayGetUBound(V_ARRAY(&ids), 1, &upper));
  // Confirms the premise before the readers are tried: 0x7FFFFFFF + 2 - 1 = 0x80000000, which is
  // -2^31 as a LONG. Counting back modulo 2^32, 0x80000000 - 0x7FFFFFFF + 1 gives 2 again, while a
  // plain loop from lower to upper would visit nothing.
  ASSERT_LT(upper, 0) << "the upper bound wraps";
  std::vector<uint64_t> back;
  std::u16string problem;
  EXPECT_HR(S_OK, kiv::ReadIdList(ids, &back, &problem)) << plat::Utf16ToUtf8(problem);
  EXPECT_EQ((std::vector<uint64_t>{5, 6}), back);
  // Emptied so that the next comparison can be met only by what UnpackIdList delivers, not by the
  // ids left from ReadIdList.
  back.clear();
  EXPECT_HR(S_OK, kiv::UnpackIdList(ids, &back));
  EXPECT_EQ((std::vector<uint64_t>{5, 6}), back);
  plat::VariantClear(&ids);
  VARIANT kinds = make(VT_I4, int32_t{7}, int32_t{8});
  std::vector<int32_t> longs;
  EXPECT_HR(S_OK, kiv::ReadLongArray(V_ARRAY(&kinds), &longs));
  EXPECT_EQ((std::vector<int32_t>{7, 8}), longs);
  plat::VariantClear(&kinds);
}

// Follows a list from PackIdTexts through ReadIdList and back, then feeds ReadIdList the shapes
// that clients build themselves. `back` is reused throughout, which also shows that a read
// replaces the earlier contents: it still holds three ids when the empty list is read, and must
// end up empty.
TEST(AutomationIdList, PacksTextsAndReadsArraysOfTextsAndNumbers) {
  const std::vector<uint64_t> ids = {1, 9007199254740993ull, UINT64_MAX};
  VARIANT packed;
  plat::VariantInit(&packed);
  ASSERT_HR(S_OK, kiv::PackIdTexts(ids, &packed));
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&packed));
  std::vector<uint64_t> back;
  std::u16string problem;
  EXPECT_HR(S_OK, kiv::ReadIdList(packed, &back, &problem));
  EXPECT_EQ(ids, back);
  // By reference, as a script engine passes a variable.
  VARIANT ref;
  plat::VariantInit(&ref);
  // `ref` borrows `packed` and owns nothing, so `packed` has to outlive it and is the one that
  // gets cleared.
  V_VT(&ref) = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &packed;
  EXPECT_HR(S_OK, kiv::ReadIdList(ref, &back, &problem));
  EXPECT_EQ(ids, back);
  plat::VariantClear(&packed);

  VARIANT empty;
  plat::VariantInit(&empty);
  ASSERT_HR(S_OK, kiv::PackIdTexts({}, &empty));
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&empty)) << "an empty list is an array, not Empty";
  EXPECT_HR(S_OK, kiv::ReadIdList(empty, &back, &problem));
  EXPECT_TRUE(back.empty());
  plat::VariantClear(&empty);

  // Mixed elements, as VBScript's Array(...) makes them.
  VARIANT mixed = MakeArray(VT_VARIANT, 4, [](void* data) {
    // One list may mix element types. The double is 2^53, a whole number that a double represents
    // exactly, and the VT_UI8 value is 2^63, beyond the signed range. The text allocated for
    // element 1 belongs to the array from here on.
    VARIANT* e = static_cast<VARIANT*>(data);
    V_VT(&e[0]) = VT_I4;
    e[0].lVal = 5;
    V_VT(&e[1]) = VT_BSTR;
    e[1].bstrVal = plat::SysAllocString(u"18446744073709551615");
    V_VT(&e[2]) = VT_R8;
    e[2].dblVal = 9007199254740992.0;
    V_VT(&e[3]) = VT_UI8;
    e[3].ullVal = 9223372036854775808ull;
  });
  EXPECT_HR(S_OK, kiv::ReadIdList(mixed, &back, &problem));
  EXPECT_EQ((std::vector<uint64_t>{5, UINT64_MAX, 9007199254740992ull, 9223372036854775808ull}),
            back);
  plat::VariantClear(&mixed);

  struct Bad {
    const char* what;
    VARIANT v;
  };
  VARIANT single;
  plat::VariantInit(&single);
  V_VT(&single) = VT_I4;
  single.lVal = 5;
  // The refusals cover the container (no array at all, an element type that is not accepted, a tag
  // that contradicts the array) and the elements (a fraction, a negative number, a malformed
  // text). In the case with two texts the first is valid, so an empty result there shows that no
  // partial list is handed out.
  Bad bad[] = {
      {"a single number", single},
      {"a fraction", MakeArray(VT_VARIANT, 1, [](void* d) {
         V_VT(static_cast<VARIANT*>(d)) = VT_R8;
         static_cast<VARIANT*>(d)->dblVal = 1.5;
       })},
      {"a text that is no identifier", MakeArray(VT_BSTR, 2, [](void* d) {
         static_cast<BSTR*>(d)[0] = plat::SysAllocString(u"1");
         static_cast<BSTR*>(d)[1] = plat::SysAllocString(u"two");
       })},
      {"a negative number", MakeArray(VT_I8, 1, [](void* d) { *static_cast<int64_t*>(d) = -1; })},
      {"an array of doubles", MakeArray(VT_R8, 1, [](void* d) { *static_cast<double*>(d) = 1; })},
      {"a tag that is not the array's own element type", Retag(VT_ARRAY | VT_UI8, MakeArray(
         VT_R8, 1, [](void* d) { *static_cast<double*>(d) = 1; }))},
      {"a text that goes on after a NUL", MakeArray(VT_BSTR, 1, [](void* d) {
         // The explicit length of 3 keeps the NUL and the 5 inside the BSTR; a reader that stopped
         // at the NUL would accept this as identifier 1. The literal is split because \05 would be
         // read as a single octal escape.
         static_cast<BSTR*>(d)[0] = plat::SysAllocStringLen(u"1\0" "5", 3);
       })},
  };
  for (Bad& b : bad) {
    // Cleared for each case so that the message found afterwards must come from this call.
    problem.clear();
    EXPECT_HR(E_INVALIDARG, kiv::ReadIdList(b.v, &back, &problem)) << b.what;
    EXPECT_FALSE(problem.empty()) << b.what;
    EXPECT_TRUE(back.empty()) << b.what;
    plat::VariantClear(&b.v);
  }
}

#if defined(_WIN32)

// The times as the data file keeps them, which is what the store holds and gives back.
DATE Kept(DATE d) {
  // The tests compare dates with exact equality, so the expected values must have gone through the
  // same conversion as the stored ones. If the conversion is refused, the date is used unchanged.
  DATE kept = 0.0;
  return kiv::FileTime(d, kept) ? kept : d;
}
// The whole part counts days and the fraction is the time of day: 0.127835648 * 86400 is 11045
// seconds, or 03:04:05.
const DATE kTime1 = Kept(46024.127835648);  // 2026-01-02 03:04:05 UTC
const DATE kTime2 = Kept(46387.999976852);  // 2026-12-31 23:59:58 UTC

// Owns a VARIANT for the test.
struct Var {
  // The constructor sets the tag to Empty, because VariantClear reads the tag to decide what to
  // free. Copying is disabled since two copies would both release the same string or array.
  VARIANT v;
  Var() { plat::VariantInit(&v); }
  ~Var() { plat::VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

// The returned VARIANT owns a newly allocated string. The argument builders from here on return
// such VARIANTs by value, and DispatchOnly::Call clears them after the invocation, so they can be
// written inline in an argument list.
VARIANT Text(const char16_t* text) {
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  v.bstrVal = plat::SysAllocString(text);
  return v;
}
// `length` counts UTF-16 units and is not cut at a NUL, which lets a test pass text with a NUL in
// the middle. Text() would end at the first one.
VARIANT Counted(const char16_t* text, UINT length) {
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  v.bstrVal = plat::SysAllocStringLen(text, length);
  return v;
}
VARIANT Long(LONG n) {
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_I4;
  v.lVal = n;
  return v;
}
VARIANT Date(DATE d) {
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_DATE;
  v.date = d;
  return v;
}
// A VARIANT_BOOL true is -1, not 1, so the C++ bool cannot simply be assigned.
VARIANT Bool(bool b) {
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_BOOL;
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
// Makes an output argument, or passes a VARIANT without giving it away: clearing a by-reference
// VARIANT leaves its target alone. The target must therefore live until the call has returned.
VARIANT Ref(VARIANT* target) {
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_BYREF | VT_VARIANT;
  v.pvarVal = target;
  return v;
}

// The component object over a scripted store, reached through IDispatch only.
class DispatchOnly : public ::testing::Test {
 protected:
  // The object takes the store over, and `store_` stays behind as a plain pointer so that tests
  // can load records and inspect them without going through the interface. It is valid as long as
  // the object lives, which is until TearDown drops the last reference.
  void SetUp() override {
    auto store = std::make_unique<kivtest::ScriptedStore>();
    store_ = store.get();
    object_ = new kiv::CKivUidTsb(std::move(store));
    ASSERT_HR(S_OK, object_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch_)));
    object_->Release();  // the dispatch reference keeps it
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when the interface may not have been
    // obtained.
    if (dispatch_) dispatch_->Release();
  }

  DISPID Id(const char16_t* name) {
    // Both character types are 16 bits wide on Windows, so the cast changes the type and not the
    // text. The const_cast is needed because GetIDsOfNames takes pointers to non-const names.
    LPOLESTR names[] = {const_cast<LPOLESTR>(reinterpret_cast<const wchar_t*>(name))};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_HR(S_OK, dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id))
        << plat::Utf16ToUtf8(name);
    return id;
  }

  // Invokes `name` as a method with `args` in their written order (consumed); the result in
  // *result, the exception in *exception.
  HRESULT Call(const char16_t* name, std::vector<VARIANT> args, VARIANT* result,
               EXCEPINFO* exception = nullptr) {
    // IDispatch expects the arguments last to first: DeleteUid(id, flag) is sent as {flag, id}.
    // The reversed vector holds bitwise copies, so it must not be cleared in addition to `args`.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO own = {};
    UINT bad = 0;
    // The name is looked up again on every call, so each test that uses Call also exercises
    // GetIDsOfNames. The HRESULT comes back unchecked because some callers expect a failure.
    const HRESULT hr = dispatch_->Invoke(Id(name), IID_NULL, 0, DISPATCH_METHOD, &params,
                                         result, exception ? exception : &own, &bad);
    // Clearing waits until Invoke has returned, since the reversed copies point to the same
    // strings and arrays. By-reference arguments keep their targets, so the outputs remain
    // readable.
    for (VARIANT& a : args) plat::VariantClear(&a);
    // A caller that passes its own EXCEPINFO takes over the three strings and must free them;
    // otherwise they are released here. SysFreeString accepts null, so no check for a filled
    // exception is needed.
    if (!exception) {
      plat::SysFreeString(own.bstrSource);
      plat::SysFreeString(own.bstrDescription);
      plat::SysFreeString(own.bstrHelpFile);
    }
    return hr;
  }

  std::u16string TextOf(const VARIANT& v) {
    EXPECT_EQ(VT_BSTR, V_VT(&v));
    // With a wrong tag the union holds something other than a string pointer, so the member is not
    // read and the failed expectation is followed by an empty text.
    return V_VT(&v) == VT_BSTR ? std::u16string(plat::BstrChars(v.bstrVal)) : u"";
  }

  // `store_` and `object_` are borrowed pointers without a reference of their own; `dispatch_`
  // carries the counted reference that keeps both targets alive.
  kivtest::ScriptedStore* store_ = nullptr;
  kiv::CKivUidTsb* object_ = nullptr;
  IDispatch* dispatch_ = nullptr;
};

// Takes each identifier through the single-record methods, then through a list. Passing through a
// double would turn 2^53+1 into 2^53, and a signed 64-bit integer would turn 2^63 negative, so a
// lossy step anywhere would miss the record or hit another one.
TEST_F(DispatchOnly, EveryIdentifierEdgeCrossesAsExactText) {
  struct Edge {
    uint64_t id;
    const char16_t* text;
    const char16_t* name;
  };
  const Edge edges[] = {{1, u"1", u"one"},
                        {9007199254740993ull, u"9007199254740993", u"2^53+1"},
                        {9223372036854775808ull, u"9223372036854775808", u"2^63"},
                        {UINT64_MAX, u"18446744073709551615", u"2^64-1"}};
  for (const Edge& e : edges) store_->Load(e.id, 7, e.name, kTime1, kTime2);

  for (const Edge& e : edges) {
    SCOPED_TRACE(plat::Utf16ToUtf8(e.name));
    Var found;
    ASSERT_HR(S_OK, Call(u"FindUid", {Long(0), Long(7), Text(e.name), Date(kTime1)}, &found.v));
    EXPECT_EQ(e.text, TextOf(found.v));

    Var kind, name, time1, time2;
    // The first three outputs go through by-reference arguments and the fourth, time2, is the
    // method's return value.
    ASSERT_HR(S_OK, Call(u"GetUidInfo",
                         {Text(e.text), Ref(&kind.v), Ref(&name.v), Ref(&time1.v)}, &time2.v));
    EXPECT_EQ(VT_I4, V_VT(&kind.v));
    EXPECT_EQ(7, kind.v.lVal);
    EXPECT_EQ(e.name, TextOf(name.v));
    EXPECT_EQ(VT_DATE, V_VT(&time1.v));
    EXPECT_EQ(kTime1, time1.v.date);
    EXPECT_EQ(VT_DATE, V_VT(&time2.v));
    EXPECT_EQ(kTime2, time2.v.date);

    Var fields;
    ASSERT_HR(S_OK, Call(u"GetUidRecord", {Text(e.text)}, &fields.v));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&fields.v));
    VARIANT* f = nullptr;
    // Gives direct access to the record's four fields, in the order kind, name, time1, time2. `f`
    // points into the array and is valid until the matching SafeArrayUnaccessData.
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(V_ARRAY(&fields.v), reinterpret_cast<void**>(&f)));
    EXPECT_EQ(7, f[0].lVal);
    EXPECT_EQ(e.name, TextOf(f[1]));
    // The date and the double share the same eight bytes of the union, so dblVal reads the time
    // whether the element is tagged as a date or as a number.
    EXPECT_EQ(kTime1, f[2].dblVal);
    EXPECT_EQ(kTime2, f[3].dblVal);
    // The access locks the array, and a locked array cannot be destroyed, so it must be released
    // before `fields` is cleared at the end of the scope.
    plat::SafeArrayUnaccessData(V_ARRAY(&fields.v));

    Var flag;
    // With false the record is marked deleted and can still be looked up, which is why it can be
    // restored below. The DeleteUids call after the loop passes true and expects the records to be
    // purged instead.
    ASSERT_HR(S_OK, Call(u"DeleteUid", {Text(e.text), Bool(false)}, &flag.v));
    EXPECT_EQ(VARIANT_TRUE, flag.v.boolVal);
    EXPECT_TRUE(store_->Get(e.id).deleted) << "the record of exactly that identifier";
    Var deleted;
    ASSERT_HR(S_OK, Call(u"IsUidDeleted", {Text(e.text)}, &deleted.v));
    EXPECT_EQ(1, deleted.v.lVal);
    Var restored;
    // Restores the record, so that all four are undeleted again when the list is requested after
    // the loop.
    ASSERT_HR(S_OK, Call(u"SetUidState", {Text(e.text), Long(1), Long(0)}, &restored.v));
    EXPECT_EQ(VARIANT_TRUE, restored.v.boolVal);
    EXPECT_FALSE(store_->Get(e.id).deleted);
  }

  Var list;
  ASSERT_HR(S_OK, Call(u"GetUidList", {}, &list.v));
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&list.v));
  std::vector<uint64_t> ids;
  std::u16string problem;
  ASSERT_HR(S_OK, kiv::ReadIdList(list.v, &ids, &problem));
  EXPECT_EQ((std::vector<uint64_t>{1, 9007199254740993ull, 9223372036854775808ull, UINT64_MAX}),
            ids);
  // The list goes back as it came: every record deleted, none other touched.
  Var found;
  VARIANT copy;
  plat::VariantInit(&copy);
  // Call clears its arguments, and `list` clears its own VARIANT at the end of the test. Passing
  // the array by value would free it twice; by reference it stays with `list`.
  V_VT(&copy) = VT_BYREF | VT_VARIANT;
  copy.pvarVal = &list.v;
  ASSERT_HR(S_OK, Call(u"DeleteUids", {copy, Bool(true)}, &found.v));
  EXPECT_EQ(VARIANT_TRUE, found.v.boolVal);
  for (const Edge& e : edges) EXPECT_TRUE(store_->Get(e.id).purged) << plat::Utf16ToUtf8(e.name);

  // A script's small number reaches an id argument as its text.
  Var none;
  // The number is turned into the text 42 on its way to the id parameter. An unknown record is no
  // error: the call succeeds and leaves the result Empty.
  EXPECT_HR(S_OK, Call(u"GetUidRecord", {Long(42)}, &none.v));
  EXPECT_EQ(VT_EMPTY, V_VT(&none.v)) << "no record 42: Empty";
}

// The two AddUid calls differ only in their first argument, 5 and 9, and still give the same
// identifier, so that argument is no part of the key. A failed search answers with the text 0
// rather than an error, and UpdateUid keeps the identifier while it changes kind and name.
TEST_F(DispatchOnly, AddsAndFindsThenCountsAndFlushes) {
  Var id;
  ASSERT_HR(S_OK, Call(u"AddUid", {Long(5), Long(7), Text(u"photo"), Date(kTime1), Date(kTime2)},
                       &id.v));
  const std::u16string first = TextOf(id.v);
  Var again;
  ASSERT_HR(S_OK, Call(u"AddUid", {Long(9), Long(7), Text(u"photo"), Date(kTime1), Date(kTime2)},
                       &again.v));
  EXPECT_EQ(first, TextOf(again.v)) << "the same key finds the first record";
  Var count;
  ASSERT_HR(S_OK, Call(u"GetUidCount", {}, &count.v));
  EXPECT_EQ(1, count.v.lVal);
  Var missing;
  ASSERT_HR(S_OK, Call(u"FindUid", {Long(0), Long(7), Text(u"other"), Date(kTime1)}, &missing.v));
  EXPECT_EQ(u"0", TextOf(missing.v));
  Var updated;
  ASSERT_HR(S_OK, Call(u"UpdateUid", {Text(first.c_str()), Long(8), Text(u"renamed"),
                                      Date(kTime1)},
                       &updated.v));
  EXPECT_EQ(first, TextOf(updated.v));
  // Flush without its optional argument.
  Var saved;
  ASSERT_HR(S_OK, Call(u"Flush", {}, &saved.v));
  EXPECT_EQ(VT_BOOL, V_VT(&saved.v));
  Var empty;
  ASSERT_HR(S_OK, Call(u"GetDeletedUidList", {}, &empty.v));
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&empty.v)) << "no deleted records: an empty array";
}

// Each refused call has to name the offending argument in the exception's description. Record 1 is
// loaded so that a wrongly accepted argument would have something to hit: the text with a NUL
// after the 1 would delete it if it were cut short.
TEST_F(DispatchOnly, BadArgumentsAreExceptionsThatNameTheArgument) {
  store_->Load(1, 7, u"one", kTime1, kTime2);
  struct Case {
    const char16_t* method;
    std::vector<VARIANT> args;
    const char16_t* names;  // in the description
  };
  // The expected text is searched for inside the description, so an entry may quote just the part
  // that matters. The array is not const because the loop moves the argument vectors out, and Call
  // then frees what they hold.
  Case cases[] = {
      {u"DeleteUid", {Text(u"12x"), Bool(false)}, u"DeleteUid: argument id: \"12x\""},
      {u"DeleteUid", {Text(u"0"), Bool(false)}, u"argument id: 0"},
      {u"GetUidRecord", {Text(u"18446744073709551616")}, u"argument id"},
      {u"GetUidInfo", {Text(u"-1"), Ref(nullptr), Ref(nullptr), Ref(nullptr)}, u"argument id"},
      {u"AddUid", {Long(0), Long(7), Text(u""), Date(kTime1), Date(kTime2)}, u"argument name"},
      {u"AddUid", {Long(0), Long(7), Text(u"n"), Date(0), Date(kTime2)}, u"argument time1"},
      {u"AddUid", {Long(0), Long(7), Text(u"n"), Date(kTime1), Date(0)}, u"argument time2"},
      {u"DeleteUids", {Long(5), Bool(false)}, u"argument ids: is not an array"},
      {u"SetUidState", {Text(u"1"), Long(0), Long(0)}, u"argument mask"},
      {u"UpdateUid", {Text(u"1"), Long(0), Text(u"n"), Date(kTime1)}, u"argument kind"},
      // The whole text is the identifier: nothing after a NUL is dropped.
      {u"DeleteUid", {Counted(u"1\0" "5", 3), Bool(false)}, u"argument id"},
      {u"AddUid", {Long(0), Long(7), Text(u"a\tb"), Date(kTime1), Date(kTime2)},
       u"argument name: a tab"},
      {u"UpdateUid", {Text(u"1"), Long(7), Text(u"a\r\nb"), Date(kTime1)},
       u"argument name: a tab"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.method) + ": " + plat::Utf16ToUtf8(c.names));
    Var result;
    EXCEPINFO e = {};
    // Invoke itself reports just that an exception occurred; the method's own error code is in
    // scode.
    EXPECT_HR(DISP_E_EXCEPTION, Call(c.method, std::move(c.args), &result.v, &e));
    EXPECT_HR(E_INVALIDARG, e.scode);
    const std::u16string description = e.bstrDescription ? plat::BstrChars(e.bstrDescription) : u"";
    EXPECT_NE(std::u16string::npos, description.find(c.names)) << plat::Utf16ToUtf8(description);
    EXPECT_EQ(u"KivUidTsbIf.KivUidTsb",
              std::u16string(e.bstrSource ? plat::BstrChars(e.bstrSource) : u""));
    // The exception was supplied to Call from here, so its strings are freed here.
    plat::SysFreeString(e.bstrSource);
    plat::SysFreeString(e.bstrDescription);
    plat::SysFreeString(e.bstrHelpFile);
  }
  EXPECT_FALSE(store_->Get(1).deleted) << "no bad call changed anything";

  // A huge argument is quoted in part: the description stays short.
  const std::u16string digits(100000, u'1');
  Var result;
  EXCEPINFO e = {};
  EXPECT_HR(DISP_E_EXCEPTION,
            Call(u"IsUidDeleted", {Counted(digits.c_str(), 100000)}, &result.v, &e));
  const std::u16string description = e.bstrDescription ? plat::BstrChars(e.bstrDescription) : u"";
  EXPECT_NE(std::u16string::npos, description.find(u"argument id: \"1111")) << "quoted";
  EXPECT_NE(std::u16string::npos, description.find(u"100000 characters"))
      << plat::Utf16ToUtf8(description.substr(0, 300));
  EXPECT_LT(description.size(), 300u);
  plat::SysFreeString(e.bstrSource);
  plat::SysFreeString(e.bstrDescription);
  plat::SysFreeString(e.bstrHelpFile);

  // S_OK tells a client that error information set by this object belongs to the interface it
  // called. It is promised for the automation interface and not for IKivUidTsb, hence S_FALSE in
  // the second query.
  ISupportErrorInfo* support = nullptr;
  ASSERT_HR(S_OK, dispatch_->QueryInterface(IID_ISupportErrorInfo,
                                            reinterpret_cast<void**>(&support)));
  EXPECT_HR(S_OK, support->InterfaceSupportsErrorInfo(IID_IKivUidTsbAutomation));
  EXPECT_HR(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IKivUidTsb));
  support->Release();
}

// A list as a script passes it: an array of VARIANT that takes the elements over.
VARIANT List(std::vector<VARIANT> elements) {
  // The elements are copied bitwise and the vector does not clear them, so ownership passes to the
  // array. No elements give an array of length zero, which is how the tests write an empty list.
  return MakeArray(VT_VARIANT, static_cast<ULONG>(elements.size()), [&](void* d) {
    for (size_t i = 0; i < elements.size(); ++i) static_cast<VARIANT*>(d)[i] = elements[i];
  });
}
VARIANT Short(SHORT n) {  // VBScript's small whole numbers
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_I2;
  v.iVal = n;
  return v;
}
VARIANT Number(double d) {  // JScript's numbers
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_R8;
  v.dblVal = d;
  return v;
}
// VT_ERROR with DISP_E_PARAMNOTFOUND is Automation's mark for an argument that was skipped but
// still has its place in the list. Flush is tested the other way, with a shorter argument list.
VARIANT Missing() {  // an optional argument left out
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

// `result` holds the HRESULT of one record, and the defaulted comparison lets a test compare a
// complete bulk result with a literal vector.
struct Row {
  std::u16string id;
  LONG result;
  bool operator==(const Row&) const = default;
};

// The rows of a bulk result: a two-dimensional array, (i, 0) the text, (i, 1) the result,
// read by the system's SafeArrayGetElement (its index order, as script engines use it).
std::vector<Row> Rows(const VARIANT& v) {
  std::vector<Row> rows;
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&v));
  if (V_VT(&v) != (VT_ARRAY | VT_VARIANT)) return rows;
  SAFEARRAY* a = V_ARRAY(&v);
  EXPECT_EQ(2u, plat::SafeArrayGetDim(a));
  // -2 cannot be mistaken for a real answer: the lower bounds are 0, the column bound is 1, and an
  // array without rows has -1 as its upper bound. If the row bound cannot be read, the loop below
  // does not run.
  LONG upper1 = -2, upper2 = -2, lower1 = -2, lower2 = -2;
  EXPECT_HR(S_OK, plat::SafeArrayGetLBound(a, 1, &lower1));
  EXPECT_HR(S_OK, plat::SafeArrayGetUBound(a, 1, &upper1));
  EXPECT_HR(S_OK, plat::SafeArrayGetLBound(a, 2, &lower2));
  EXPECT_HR(S_OK, plat::SafeArrayGetUBound(a, 2, &upper2));
  EXPECT_EQ(0, lower1);
  EXPECT_EQ(0, lower2);
  EXPECT_EQ(1, upper2) << "two columns";
  for (LONG i = 0; i <= upper1; ++i) {
    VARIANT id, result;
    plat::VariantInit(&id);
    plat::VariantInit(&result);
    // at[0] is the row and at[1] the column, matching dimensions 1 and 2 whose bounds were read
    // above.
    LONG at[2] = {i, 0};
    // SafeArrayGetElement hands out a copy with its own string, so both VARIANTs are cleared in
    // every pass.
    EXPECT_HR(S_OK, SafeArrayGetElement(a, at, &id));
    at[1] = 1;
    EXPECT_HR(S_OK, SafeArrayGetElement(a, at, &result));
    EXPECT_EQ(VT_BSTR, V_VT(&id));
    EXPECT_EQ(VT_I4, V_VT(&result));
    // The question mark stands for an element that is no text; it equals no identifier, so the row
    // cannot match by accident.
    rows.push_back({V_VT(&id) == VT_BSTR ? std::u16string(plat::BstrChars(id.bstrVal)) : u"?",
                    result.lVal});
    plat::VariantClear(&id);
    plat::VariantClear(&result);
  }
  return rows;
}

// The steps build on one store, so their order matters: later expectations use the identifiers and
// counts left by earlier ones. The first call mixes element types on purpose, with kinds as VT_I4,
// VT_I2 and VT_R8 and one time as a plain double.
TEST_F(DispatchOnly, BulkAddsThenFindsWithPerRecordResults) {
  Var added;
  ASSERT_HR(S_OK, Call(u"AddUids",
                       {List({Long(7), Short(7), Number(8)}),
                        List({Text(u"a"), Text(u"b"), Text(u"a")}),
                        List({Date(kTime1), Number(kTime1), Date(kTime1)}),
                        List({Date(kTime2), Date(kTime2), Date(kTime2)}), Missing()},
                       &added.v));
  const std::vector<Row> rows = Rows(added.v);
  ASSERT_EQ(3u, rows.size());
  for (const Row& r : rows) EXPECT_EQ(S_OK, r.result) << plat::Utf16ToUtf8(r.id);
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_NE(rows[0].id, rows[2].id) << "another kind, another record";
  Var count;
  ASSERT_HR(S_OK, Call(u"GetUidCount", {}, &count.v));
  EXPECT_EQ(3, count.v.lVal);

  // The same call again finds them all; a state list adds a new record deleted.
  Var again;
  // The pair of kind 7 and name a exists already, so its row repeats the first identifier with
  // S_FALSE. Kind 9 with the name gone is new and gets S_OK, and its state 1 stores it as deleted.
  ASSERT_HR(S_OK, Call(u"AddUids",
                       {List({Long(7), Long(9)}), List({Text(u"a"), Text(u"gone")}),
                        List({Date(kTime1), Date(kTime1)}), List({Date(kTime2), Date(kTime2)}),
                        List({Long(0), Long(1)})},
                       &again.v));
  const std::vector<Row> second = Rows(again.v);
  ASSERT_EQ(2u, second.size());
  EXPECT_EQ((Row{rows[0].id, S_FALSE}), second[0]);
  EXPECT_EQ(S_OK, second[1].result);
  uint64_t gone = 0;
  ASSERT_TRUE(kiv::ParseIdText(second[1].id, &gone));
  EXPECT_TRUE(store_->Get(gone).deleted);

  // Found, not found, and identifiers no double holds, as exact text.
  store_->Load(9007199254740993ull, 5, u"2^53+1", kTime1, kTime2);
  // Loading the largest identifier uses up the range, so this must come after the additions that
  // expect a new identifier.
  store_->Load(UINT64_MAX, 5, u"2^64-1", kTime1, kTime2);
  Var found;
  // The codes mean something different here than for AddUids: S_OK is a record that was found, and
  // S_FALSE with the text 0 is one that was not. The rows keep the order of the input lists.
  ASSERT_HR(S_OK, Call(u"FindUids",
                       {List({Long(8), Long(7), Long(5), Long(5)}),
                        List({Text(u"a"), Text(u"none"), Text(u"2^53+1"), Text(u"2^64-1")}),
                        List({Date(kTime1), Date(kTime1), Date(kTime1), Date(kTime1)})},
                       &found.v));
  EXPECT_EQ((std::vector<Row>{{rows[2].id, S_OK},
                              {u"0", S_FALSE},
                              {u"9007199254740993", S_OK},
                              {u"18446744073709551615", S_OK}}),
            Rows(found.v));

  // Typed arrays, as typed clients pass them, read the same way.
  Var typed;
  ASSERT_HR(S_OK, Call(u"FindUids",
                       {MakeArray(VT_I4, 1, [](void* d) { *static_cast<LONG*>(d) = 5; }),
                        MakeArray(VT_BSTR, 1, [](void* d) {
                          *static_cast<BSTR*>(d) = plat::SysAllocString(u"2^64-1");
                        }),
                        MakeArray(VT_DATE, 1, [](void* d) { *static_cast<DATE*>(d) = kTime1; })},
                       &typed.v));
  EXPECT_EQ((std::vector<Row>{{u"18446744073709551615", S_OK}}), Rows(typed.v));

  // With 2^64-1 handed out no identifier is left: the new record is refused and named, the
  // record found with it is not reported as found, nothing changes.
  Var full;
  EXCEPINFO e = {};
  // The identifiers running out is reported with its own code in scode, not as a bad argument.
  // Element 0 could have been answered, but the call fails as a whole and its result stays Empty.
  EXPECT_HR(DISP_E_EXCEPTION,
            Call(u"AddUids",
                 {List({Long(7), Long(7)}), List({Text(u"a"), Text(u"new")}),
                  List({Date(kTime1), Date(kTime1)}), List({Date(kTime2), Date(kTime2)}),
                  Missing()},
                 &full.v, &e));
  EXPECT_HR(kiv::kNoIdentifierLeft, e.scode);
  const std::u16string description = e.bstrDescription ? plat::BstrChars(e.bstrDescription) : u"";
  EXPECT_NE(std::u16string::npos, description.find(u"element 1 of the lists"))
      << plat::Utf16ToUtf8(description);
  EXPECT_EQ(VT_EMPTY, V_VT(&full.v));
  plat::SysFreeString(e.bstrSource);
  plat::SysFreeString(e.bstrDescription);
  plat::SysFreeString(e.bstrHelpFile);
  Var after;
  ASSERT_HR(S_OK, Call(u"GetUidCount", {}, &after.v));
  // The first call added 3 records and 2 were loaded directly, which makes 5. The record named
  // gone is deleted and does not count.
  EXPECT_EQ(5, after.v.lVal) << "three, the deleted one apart, and the two loaded";

  // An empty list is no record: an array without rows.
  Var none;
  ASSERT_HR(S_OK, Call(u"FindUids", {List({}), List({}), List({})}, &none.v));
  EXPECT_TRUE(Rows(none.v).empty());
}

// Two kinds of refusal are told apart by their wording. A malformed list is reported with the name
// of its argument, while a record that the store refuses is reported by its position in the lists,
// as no single argument is named.
TEST_F(DispatchOnly, BulkErrorsNameTheArgumentAndTheElementAndApplyNothing) {
  struct Case {
    const char16_t* method;
    std::vector<VARIANT> args;
    const char16_t* names;  // in the description
  };
  // Fixes the order of AddUids' five lists, so that each case below differs from a valid call in
  // one place. The kinds list sets the expected length: with two kinds and one name, it is names
  // that gets reported.
  auto add = [](VARIANT kinds, VARIANT names, VARIANT times1, VARIANT times2, VARIANT states) {
    return std::vector<VARIANT>{kinds, names, times1, times2, states};
  };
  auto two = [](VARIANT first, VARIANT second) { return List({first, second}); };
  // One character over the limit, to be refused by the store after the lists themselves have been
  // read without complaint.
  const std::u16string tooLong(kiv::kMaxNameChars + 1, u'n');
  Case cases[] = {
      {u"AddUids", add(two(Long(7), Text(u"x")), two(Text(u"a"), Text(u"b")),
                       two(Date(kTime1), Date(kTime1)), two(Date(kTime2), Date(kTime2)),
                       Missing()),
       u"AddUids: argument kinds: element 1 is not a whole number"},
      {u"AddUids", add(two(Long(7), Long(7)), two(Text(u"a"), Text(u"")),
                       two(Date(kTime1), Date(kTime1)), two(Date(kTime2), Date(kTime2)),
                       Missing()),
       u"argument names: element 1 is an empty name"},
      {u"AddUids", add(two(Long(7), Long(7)), two(Text(u"a\tb"), Text(u"b")),
                       two(Date(kTime1), Date(kTime1)), two(Date(kTime2), Date(kTime2)),
                       Missing()),
       u"argument names: element 0 holds a tab"},
      {u"AddUids", add(two(Long(7), Long(7)), two(Text(u"a"), Text(u"b")),
                       two(Date(kTime1), Date(0)), two(Date(kTime2), Date(kTime2)), Missing()),
       u"argument times1: element 1 is 0"},
      {u"AddUids", add(two(Long(7), Long(7)), two(Text(u"a"), Text(u"b")),
                       two(Date(kTime1), Date(kTime1)), Long(5), Missing()),
       u"argument times2: is not a list"},
      {u"AddUids", add(two(Long(7), Long(7)), List({Text(u"a")}),
                       two(Date(kTime1), Date(kTime1)), two(Date(kTime2), Date(kTime2)),
                       Missing()),
       u"argument names: 1 elements, but kinds has 2"},
      {u"AddUids", add(two(Long(7), Long(7)), two(Text(u"a"), Text(u"b")),
                       two(Date(kTime1), Date(kTime1)), two(Date(kTime2), Date(kTime2)),
                       two(Long(0), Text(u"deleted"))),
       u"argument states: element 1"},
      // The store's own check: the first record is fine, the second refused, none applied.
      {u"AddUids", add(two(Long(7), Long(7)), two(Text(u"fine"), Text(tooLong.c_str())),
                       two(Date(kTime1), Date(kTime1)), two(Date(kTime2), Date(kTime2)),
                       Missing()),
       u"AddUids: element 1 of the lists: the record is refused"},
      {u"FindUids", {two(Long(7), Long(7)), two(Text(u"a"), Long(5)),
                     two(Date(kTime1), Date(kTime1))},
       u"FindUids: argument names: element 1 is not a text"},
      {u"FindUids", {List({Long(7)}), List({Text(u"a")}), List({Date(-1e9)})},
       u"FindUids: element 0 of the lists: the record is refused"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.names));
    Var result;
    EXCEPINFO e = {};
    EXPECT_HR(DISP_E_EXCEPTION, Call(c.method, std::move(c.args), &result.v, &e));
    EXPECT_HR(E_INVALIDARG, e.scode);
    const std::u16string description = e.bstrDescription ? plat::BstrChars(e.bstrDescription) : u"";
    EXPECT_NE(std::u16string::npos, description.find(c.names)) << plat::Utf16ToUtf8(description);
    plat::SysFreeString(e.bstrSource);
    plat::SysFreeString(e.bstrDescription);
    plat::SysFreeString(e.bstrHelpFile);
  }
  Var count;
  ASSERT_HR(S_OK, Call(u"GetUidCount", {}, &count.v));
  // The store starts empty, so a count of 0 proves that valid elements next to a bad one were
  // dropped too, such as the record named fine before the name that is too long.
  EXPECT_EQ(0, count.v.lVal) << "no refused call added a record";
}

// Calls Invoke directly because Call builds a DISPPARAMS whose counts and pointers agree, and here
// they must not. The refusal is E_INVALIDARG from Invoke itself rather than an exception raised by
// the method.
TEST_F(DispatchOnly, CallsWhoseArraysAreMissingAreRefusedUnread) {
  store_->Load(1, 7, u"one", kTime1, kTime2);
  const DISPID deleteUid = Id(u"DeleteUid");
  // Already in reversed order, the flag before the id. These are valid arguments for record 1, so
  // a call that went ahead in spite of the bad structure could show up as a deleted record.
  VARIANT two[2] = {Bool(false), Text(u"1")};
  DISPID named[1] = {0};
  struct Case {
    const char* what;
    DISPPARAMS params;
  };
  // Each initializer lists the argument array, the array of named ids, the number of arguments and
  // the number of names.
  const Case cases[] = {
      {"two arguments, no array", {nullptr, nullptr, 2, 0}},
      {"a named argument, no names", {two, nullptr, 2, 1}},
      {"more names than arguments", {two, named, 0, 1}},
  };
  for (const Case& c : cases) {
    DISPPARAMS params = c.params;
    Var result;
    EXCEPINFO e = {};
    UINT bad = 0;
    EXPECT_HR(E_INVALIDARG, dispatch_->Invoke(deleteUid, IID_NULL, 0, DISPATCH_METHOD, &params,
                                              &result.v, &e, &bad))
        << c.what;
  }
  EXPECT_HR(E_INVALIDARG, dispatch_->Invoke(deleteUid, IID_NULL, 0, DISPATCH_METHOD, nullptr,
                                            nullptr, nullptr, nullptr));
  // Invoke does not take its arguments over, so the string is freed here. The boolean in two[0]
  // holds nothing to release.
  plat::VariantClear(&two[1]);
  EXPECT_FALSE(store_->Get(1).deleted);
  LPOLESTR none[] = {nullptr};
  DISPID id = 0;
  EXPECT_HR(E_INVALIDARG, dispatch_->GetIDsOfNames(IID_NULL, none, 1, 0, &id));
  EXPECT_HR(E_INVALIDARG, dispatch_->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id));
}

// The numbers are pinned because a client may have stored them when it was built: a method
// inserted or moved in the type library would make such a client call the wrong one. The
// single-record methods occupy 1 to 14 in this order, the bulk methods start at 100.
TEST_F(DispatchOnly, NamesComeFromTheTypeLibraryOnTheSameObject) {
  const char16_t* names[] = {u"GetUidCount", u"GetDeletedUidCount", u"AddUid", u"GetUidList",
                             u"FindUid", u"GetUidInfo", u"DeleteUid", u"GetDeletedUidList",
                             u"IsUidDeleted", u"DeleteUids", u"UpdateUid", u"SetUidState",
                             u"Flush", u"GetUidRecord"};
  for (DISPID i = 0; i < 14; ++i) {
    EXPECT_EQ(i + 1, Id(names[i])) << plat::Utf16ToUtf8(names[i]);
  }
  EXPECT_EQ(100, Id(u"AddUids"));
  EXPECT_EQ(101, Id(u"FindUids"));
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"NoSuchMethod")};
  DISPID id = 0;
  EXPECT_HR(DISP_E_UNKNOWNNAME, dispatch_->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id));
  UINT count = 0;
  // A count of 1 tells clients that type information can be requested, at index 0.
  EXPECT_HR(S_OK, dispatch_->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  ITypeInfo* info = nullptr;
  ASSERT_HR(S_OK, dispatch_->GetTypeInfo(0, 0, &info));
  TYPEATTR* attr = nullptr;
  ASSERT_HR(S_OK, info->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualIID(IID_IKivUidTsbAutomation, attr->guid));
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  // The attributes belong to `info` and must be given back before the interface itself is
  // released.
  info->ReleaseTypeAttr(attr);
  info->Release();
  Var result;
  // A missing required argument is detected before the method runs, so the failure is a parameter
  // count error and not an exception.
  EXPECT_HR(DISP_E_BADPARAMCOUNT, Call(u"GetUidRecord", {}, &result.v));

  // The dual interface's own slots and IKivUidTsb are one object.
  IKivUidTsbAutomation* automation = nullptr;
  ASSERT_HR(S_OK, dispatch_->QueryInterface(IID_IKivUidTsbAutomation,
                                            reinterpret_cast<void**>(&automation)));
  IKivUidTsb* custom = nullptr;
  ASSERT_HR(S_OK, automation->QueryInterface(IID_IKivUidTsb, reinterpret_cast<void**>(&custom)));
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  // COM identifies an object by its IUnknown pointer: asking any of its interfaces for IUnknown
  // must give the same address, while the other interface pointers may differ.
  automation->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  custom->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  LONG n = -1;
  EXPECT_HR(S_OK, automation->GetUidCount(&n));
  EXPECT_EQ(0, n);
  EXPECT_HR(E_POINTER, automation->GetUidCount(nullptr));
  // Releases the four references obtained above; the fixture's own `dispatch_` keeps the object
  // alive until TearDown.
  a->Release();
  b->Release();
  custom->Release();
  automation->Release();
}

#endif  // _WIN32

}  // namespace
