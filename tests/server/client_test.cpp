// A client's view: the object is reached only through an IKivUidTsb* obtained with
// QueryInterface, every call goes through the interface's table, and the client frees every
// BSTR and VARIANT it receives (LeakSanitizer checks that nothing is left on linux-asan).
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "server/kiv_uid_tsb.h"
#include "tests/support/hresult.h"

namespace {

// What a class factory would hand out: an IUnknown, from which the client asks for the
// interface; the creator's own reference is then given back.
IKivUidTsb* Connect() {
  // The new object starts with one reference. QueryInterface adds a second, so giving back the
  // first must leave exactly 1, the one p holds.
  IUnknown* unknown = new kiv::CKivUidTsb(std::make_unique<kiv::CUidStore>());
  IKivUidTsb* p = nullptr;
  EXPECT_HR(S_OK, unknown->QueryInterface(IID_IKivUidTsb, reinterpret_cast<void**>(&p)));
  EXPECT_EQ(1u, unknown->Release());
  return p;
}

// The identifiers in an out VARIANT; the VARIANT is cleared.
std::vector<uint64_t> TakeIds(VARIANT* v) {
  std::vector<uint64_t> ids;
  // A VARIANT of another type yields an empty list, which then fails the caller's comparison.
  if (v->vt == (VT_ARRAY | VT_UI8)) {
    LONG lower = 0, upper = -1;
    plat::SafeArrayGetLBound(v->parray, 1, &lower);
    plat::SafeArrayGetUBound(v->parray, 1, &upper);
    void* data = nullptr;
    if (SUCCEEDED(plat::SafeArrayAccessData(v->parray, &data))) {
      const uint64_t* items = static_cast<const uint64_t*>(data);
      // Both bounds are inclusive: 0 and 2 give three items, and an empty array, whose upper bound
      // is one below its lower, gives none.
      ids.assign(items, items + (upper - lower + 1));
      plat::SafeArrayUnaccessData(v->parray);
    }
  }
  EXPECT_HR(S_OK, plat::VariantClear(v));
  return ids;
}

std::u16string TakeText(BSTR* b) {
  // The length comes from the BSTR itself and not from a terminator, so an embedded null would be
  // compared too.
  std::u16string text(plat::BstrChars(*b), plat::SysStringLen(*b));
  plat::SysFreeString(*b);
  *b = nullptr;
  return text;
}

TEST(Client, WorksThroughTheInterfaceAndFreesEverythingItGets) {
  IKivUidTsb* p = Connect();
  ASSERT_NE(nullptr, p);

  const char16_t* names[] = {u"alpha", u"beta", u"gamma"};
  LONGLONG ids[3] = {};
  for (int i = 0; i < 3; ++i) {
    BSTR name = plat::SysAllocString(names[i]);
    // The records get kinds 10, 11, 12 and first times 45000.5, 45001.5, 45002.5, so a mix-up
    // between them shows when they are read back.
    EXPECT_HR(S_OK, p->AddUid(0, 10 + i, name, 45000.5 + i, 45001.0, &ids[i]));
    plat::SysFreeString(name);
  }
  LONG count = 0;
  EXPECT_HR(S_OK, p->GetUidCount(&count));
  EXPECT_EQ(3, count);

  VARIANT list;
  plat::VariantInit(&list);
  ASSERT_HR(S_OK, p->GetUidList(&list));
  // TakeIds clears the VARIANT, which lets the same one receive the later lists without a leak.
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), TakeIds(&list));

  for (int i = 0; i < 3; ++i) {
    LONG kind = 0;
    BSTR name = nullptr;
    DATE t1 = 0, t2 = 0;
    ASSERT_HR(S_OK, p->GetUidInfo(ids[i], &kind, &name, &t1, &t2));
    EXPECT_EQ(10 + i, kind);
    EXPECT_EQ(names[i], TakeText(&name));
    EXPECT_EQ(45000.5 + i, t1);
  }

  // The client builds the list to delete.
  VARIANT doomed;
  plat::VariantInit(&doomed);
  SAFEARRAYBOUND bound = {2, 0};
  doomed.parray = plat::SafeArrayCreate(VT_UI8, 1, &bound);
  ASSERT_NE(nullptr, doomed.parray);
  // The type is set once parray holds an array; from here on VariantClear frees the array together
  // with the VARIANT.
  doomed.vt = VT_ARRAY | VT_UI8;
  void* data = nullptr;
  ASSERT_HR(S_OK, plat::SafeArrayAccessData(doomed.parray, &data));
  static_cast<uint64_t*>(data)[0] = static_cast<uint64_t>(ids[0]);
  static_cast<uint64_t*>(data)[1] = static_cast<uint64_t>(ids[1]);
  plat::SafeArrayUnaccessData(doomed.parray);
  // Without purge the two records stay known as deleted, as the next calls check. The list still
  // belongs to the client, which clears it itself.
  EXPECT_HR(S_OK, p->DeleteUids(&doomed, VARIANT_FALSE));
  EXPECT_HR(S_OK, plat::VariantClear(&doomed));

  ASSERT_HR(S_OK, p->GetDeletedUidList(&list));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), TakeIds(&list));
  EXPECT_HR(S_OK, p->GetDeletedUidCount(&count));
  EXPECT_EQ(2, count);

  // Mask 1 with state 0 takes the deleted mark off identifier 2, while 1 is purged below. That is
  // why the last list holds 2 and 3.
  EXPECT_HR(S_OK, p->SetUidState(ids[1], 1, 0));
  LONG deleted = -1;
  EXPECT_HR(S_OK, p->IsUidDeleted(ids[1], &deleted));
  EXPECT_EQ(0, deleted);
  EXPECT_HR(S_OK, p->DeleteUid(ids[0], VARIANT_TRUE));

  BSTR renamed = plat::SysAllocString(u"delta");
  LONGLONG idOut = 0;
  // The update passes 0.0 as the time, yet the FindUid below searches with 45002.5, the time this
  // record was added with.
  EXPECT_HR(S_OK, p->UpdateUid(ids[2], 20, renamed, 0.0, &idOut));
  EXPECT_EQ(ids[2], idOut);
  plat::SysFreeString(renamed);
  BSTR name = nullptr;
  // Null out pointers are allowed: the client asks for the name alone and still expects S_OK.
  ASSERT_HR(S_OK, p->GetUidInfo(ids[2], nullptr, &name, nullptr, nullptr));
  EXPECT_EQ(u"delta", TakeText(&name));

  BSTR key = plat::SysAllocString(u"delta");
  LONGLONG found = 0;
  EXPECT_HR(S_OK, p->FindUid(0, 20, key, 45002.5, &found));
  EXPECT_EQ(ids[2], found);
  plat::SysFreeString(key);

  ASSERT_HR(S_OK, p->GetUidList(&list));
  EXPECT_EQ((std::vector<uint64_t>{2, 3}), TakeIds(&list));

  VARIANT reserved;
  plat::VariantInit(&reserved);
  EXPECT_HR(S_OK, p->Flush(&reserved));

  IUnknown* unknown = nullptr;
  ASSERT_HR(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  // Two references are held here, so the first Release must report 1 and the second 0; any other
  // count means a reference was leaked or dropped too often.
  EXPECT_EQ(1u, unknown->Release());
  EXPECT_EQ(0u, p->Release());
}

TEST(Client, ThreadsShareOneObject) {
  IKivUidTsb* p = Connect();
  ASSERT_NE(nullptr, p);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([p, t] {
      p->AddRef();
      for (int i = 0; i < kEach; ++i) {
        // Names repeat across threads but not within one, as i gives 50 different characters; the
        // kind t + 1 keeps the threads' records apart.
        const std::u16string text = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        BSTR name = plat::SysAllocString(text.c_str());
        LONGLONG id = 0;
        EXPECT_TRUE(SUCCEEDED(p->AddUid(0, t + 1, name, 1.0, 2.0, &id)));
        BSTR back = nullptr;
        EXPECT_HR(S_OK, p->GetUidInfo(id, nullptr, &back, nullptr, nullptr));
        EXPECT_EQ(text, TakeText(&back));
        plat::SysFreeString(name);
        VARIANT list;
        plat::VariantInit(&list);
        EXPECT_HR(S_OK, p->GetUidList(&list));
        plat::VariantClear(&list);
      }
      p->Release();
    });
  }
  for (std::thread& th : threads) th.join();
  LONG count = 0;
  EXPECT_HR(S_OK, p->GetUidCount(&count));
  // All 4 * 50 = 200 adds must be present, so none may be lost or merged with another thread's.
  EXPECT_EQ(kThreads * kEach, count);
  EXPECT_EQ(0u, p->Release());
}

}  // namespace
